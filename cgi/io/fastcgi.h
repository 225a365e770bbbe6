// FastCGI mode through libfcgi's FCGX_ API: one process answers request after
// request on the listening socket it was started with (descriptor 0, as
// lighttpd's bin-path, spawn-fcgi and systemd socket activation start it).
#pragma once

namespace cgi::fastcgi {

// Is descriptor 0 a listening socket, so that requests come over FastCGI?
bool listening();
// Sets up libfcgi for the listening socket; false when it cannot. accept()
// does it when it has not been done.
bool start();
// Waits for the next request and makes it the channel in use (cgi/channel.h):
// its parameters are the environment (less HTTP_PROXY in any case: the
// httpoxy hole), its input stream the body, its output stream the response.
// False when no request can come any more.
bool accept();
// Ends the current request: its parameters are zeroed, what libfcgi still
// buffers goes to the server and the channel in use is the process's again. Nothing when no request is open.
void finish();

}  // namespace cgi::fastcgi
