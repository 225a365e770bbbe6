// FastCGI 1.0 (responder) and SCGI 1, on the library's own connection layer:
// one process answers request after request on the listening sockets it was
// started with: descriptor 0 (lighttpd's bin-path, spawn-fcgi, a systemd unit
// with StandardInput=socket) or systemd's LISTEN_FDS descriptors from 3. Each
// connection's first byte tells FastCGI from SCGI. A systemd socket unit with
// Accept=yes passes one connected socket as descriptor 3: it is served as one
// connection, and the process ends when that connection closes.
//
// One request runs at a time, and only once it has been received whole: every
// connection is read, and every answer its peer did not take at once written,
// by one poll loop, so that a slow peer holds its own connection and no other. Settings, from the
// environment at start-up:
//   CGI_MAX_CONNECTIONS (256)        kept connections; at the cap the oldest idle
//                                    one goes, else the oldest half-sent one
//   CGI_RECEIVE_TIMEOUT_MS (30000)   a request's first byte to its last; then 408
//                                    (CGI_IDLE_TIMEOUT_MS is its older name)
//   CGI_SEND_TIMEOUT_MS (60000)      a request's start to its answer's last byte;
//                                    then the connection closes
//   CGI_RECEIVE_BUDGET (32 MiB)      the bytes all requests being received hold;
//                                    past it the one holding the most gets 503
//   CGI_SEND_BUFFER (1 MiB), CGI_SEND_BUDGET (32 MiB)
//                                    what one answer, and all, may leave unsent
//                                    before the program waits for its reader
//   CGI_STATUS_PATH, CGI_STATUS_ALLOW, CGI_SLOW_REQUEST_MS
//                                    the status page, who may see it (loopback),
//                                    and the slow-request log line (off when unset)
#pragma once

#include <cstddef>

namespace cgi::fastcgi_scgi {

// Is descriptor 0 a listening socket, or did systemd pass sockets to this
// process (LISTEN_PID, LISTEN_FDS), so that requests come over FastCGI or SCGI?
bool listening();
// Finds the listening sockets (unsetting LISTEN_*), makes them non-blocking,
// tells the system-call filter which descriptors accept4 may take, reads the
// settings, installs the SIGTERM and SIGUSR1 handlers; false when there is
// nothing to serve. `body_limit` is the program's: a request announcing more
// runs at once, with nothing of its body kept (the program refuses it).
bool start(std::size_t body_limit);
// Waits for the next request received whole and makes it the channel in use
// (cgi/io/channel.h): its parameters are the environment (less HTTP_PROXY in
// any case: the httpoxy hole), its input stream the body, its output stream
// the response. False when no request can come any more (start() failed or
// was not called, SIGTERM or SIGUSR1 came and what was received is served, or
// the one connection of an Accept=yes start closed).
bool accept();
// Ends the current request: the response held goes out with the end of the
// request (what the peer does not take at once, the loop sends), its
// parameters are zeroed and the channel in use is the process's again.
// Nothing when no request is open.
void finish();

}  // namespace cgi::fastcgi_scgi
