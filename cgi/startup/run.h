// Program start-up: one request as a CGI, or request after request as a
// FastCGI application, in a sandboxed process.
#pragma once

#include <initializer_list>
#include <string_view>

#include "cgi/request/limits.h"

namespace cgi {

// Prepares the process and runs `entry` (which ends with QUIT): once, as a
// CGI, or, when descriptor 0 is a listening socket, once per FastCGI request
// until the server stops sending them. Returns the exit status.
//
// Before `entry` first runs the process enters its sandbox: it may read the
// files named in `reads` (resolved now; in FastCGI mode, anything beneath the
// folders that hold them, so that a replaced file is read anew) and no other
// file, write, create or remove no file, open no socket and start no program.
//
// HTTP_PROXY (any case) leaves the process environment before `entry` first
// runs, and each FastCGI request's parameters: a client's "Proxy:" header
// arrives under that name and would pass for a proxy setting (httpoxy).
int RUN(void (*entry)(), std::initializer_list<std::string_view> reads = {});
// As RUN, INITCGI checking `limits` (cgi/request/limits.h) for every request.
int RUN(void (*entry)(), std::initializer_list<std::string_view> reads, const RequestLimits& limits);
// Answers one request, on the channel in use, as a process that serves many
// does: everything a request leaves behind is reset first (as in a fresh
// process), `entry` runs and its QUIT ends the request, not the process;
// then what INITCGI kept of the request is zeroed and freed.
// RUN's loop is made of it; a test or fuzz target can call it too.
void serve_request(void (*entry)());

}  // namespace cgi
