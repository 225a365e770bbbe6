// FastCGI and SCGI mode, on the library's own connection layer: one process
// answers request after request on the listening sockets it was started
// with: descriptor 0 (lighttpd's bin-path, spawn-fcgi, a systemd unit with
// StandardInput=socket) or systemd's LISTEN_FDS descriptors from 3. Each
// connection's first byte tells FastCGI from SCGI. Kept FastCGI connections
// (FCGI_KEEP_CONN) are watched with poll, up to CGI_MAX_CONNECTIONS (256);
// a request waiting for its peer longer than CGI_IDLE_TIMEOUT_MS (30000)
// gets 408 and its connection closes. A systemd socket unit with
// Accept=yes passes one connected socket as descriptor 3: it is served as
// one connection, and the process ends when that connection closes.
#pragma once

namespace cgi::fastcgi_scgi {

// Is descriptor 0 a listening socket, or did systemd pass sockets to this
// process (LISTEN_PID, LISTEN_FDS), so that requests come over FastCGI or SCGI?
bool listening();
// Finds the listening sockets (unsetting LISTEN_*), makes them non-blocking,
// tells the system-call filter which descriptors accept4 may take, installs
// the SIGTERM and SIGUSR1 handlers; false when there is nothing to serve.
// accept() does it when it has not been done.
bool start();
// Waits for the next request and makes it the channel in use (cgi/io/channel.h):
// its parameters are the environment (less HTTP_PROXY in any case: the
// httpoxy hole), its input stream the body, its output stream the response.
// False when no request can come any more (SIGTERM or SIGUSR1 came, or the
// one connection of an Accept=yes start closed).
bool accept();
// Ends the current request: the response held goes out with the end of the
// request, its parameters are zeroed and the channel in use is the
// process's again. Nothing when no request is open.
void finish();

}  // namespace cgi::fastcgi_scgi
