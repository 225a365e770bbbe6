// Program start-up: one request as a CGI, or request after request as a
// FastCGI application.
#pragma once

namespace cgi {

// Prepares the process and runs `entry` (which ends with QUIT): once, as a
// CGI, or, when descriptor 0 is a listening socket, once per FastCGI request
// until the server stops sending them. Returns the exit status.
int RUN(void (*entry)());
// Answers one request, on the channel in use, as a process that serves many
// does: everything a request leaves behind is reset first (as in a fresh
// process), `entry` runs and its QUIT ends the request, not the process.
// RUN's loop is made of it; a test or fuzz target can call it too.
void serve_request(void (*entry)());

}  // namespace cgi
