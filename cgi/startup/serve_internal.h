// One request of a process that serves many: RUN's loop is made of it, and
// the test harness's RUNENTRY, tests and fuzz targets call it. Internal: RUN
// (cgi/startup/run.h) is what programs call.
#pragma once

namespace cgi {

// Answers one request, on the channel in use, as a process that serves many
// does: everything a request leaves behind is reset first (as in a fresh
// process), `entry` runs and its QUIT ends the request, not the process;
// then what INITCGI kept of the request is zeroed and freed.
void serve_request(void (*entry)());

}  // namespace cgi
