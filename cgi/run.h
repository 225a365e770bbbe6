// Program start-up: one request as a CGI, or request after request as a
// FastCGI application.
#pragma once

namespace cgi {

// Prepares the process and runs `entry` (which ends with QUIT): once, as a
// CGI, or, when descriptor 0 is a listening socket, once per FastCGI request
// until the server stops sending them; each request starts as a fresh process
// would. Returns the exit status.
int RUN(void (*entry)());

}  // namespace cgi
