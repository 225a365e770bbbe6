// One request of a process that serves many: RUN's loop is made of it, and
// the test harness's RUNENTRY, tests and fuzz targets call it. Internal: RUN
// (cgi/startup/run.h) is what programs call.
#pragma once

namespace cgi {

// Runs `entry`, then QUIT, and catches the RequestEnd that ends the request,
// in both modes: the stack unwinds to here. A std::exception that escapes
// `entry` (std::bad_alloc aside) is raised as a failure (kEscapedDescription)
// from a level "RUN", so that the handler in the slot answers it and the
// process goes on; its what() reaches the log line only. std::bad_alloc and
// what is no std::exception end the process as before (the terminate handler).
void run_entry(void (*entry)());

// Answers one request, on the channel in use, as a process that serves many
// does: everything a request leaves behind is reset first (as in a fresh
// process), `entry` runs and its QUIT ends the request, not the process;
// then what INITCGI kept of the request is zeroed and freed.
void serve_request(void (*entry)());

}  // namespace cgi
