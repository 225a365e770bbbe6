// The library's failure handler: a Spanish HTML error page (status 500) that
// describes the failure and lists the call trace, and one line for the
// server's error log. A program may give the page a body of its own.
#pragma once

#include <functional>
#include <string_view>

#include "cgi/failure/failure.h"
#include "cgi/ground/trace.h"

namespace cgi {

// Replaces the response with the error page and ends the response (QUIT;
// exit status 0 for a CGI). Held output is dropped, and so is the header
// block built by the routines of cgi/response/header.h and cookie.h: none of
// the program's headers or cookies reaches the page. When part of the
// response already went out, the page follows it (a regular file is cut back
// to where the response began). The log line (cgi/failure/errorlog.h) goes out
// after the page, never waiting: "PROGRAM: error: MESSAGE in NAME(line)",
// the level where the failure was raised, for the library's page; with a
// program's page (ERRORPAGE), the whole call trace from there outward
// ("..., called from NAME(line)"), whether visitors see it or not.
[[noreturn]] void ERRORCGI(const ErrorRecord& record, Site at = Site::current());

// Writes the body of a program's error page (SEND, SENDSTREAM, HTMLESCAPE ...).
// `trace` is the call trace as one text ("NAME(line), called from NAME(line),
// ..."; raw, to be escaped like any text) when the program chose to show it,
// and empty otherwise.
using ErrorPageBody = std::function<void(const ErrorRecord& record, std::string_view trace)>;

// From now on, for the rest of this response (a new FastCGI request starts
// with the library's page again), ERRORCGI answers with the program's page:
// the library writes "Status: 500 Internal Server Error", "Content-Type:
// text/html; charset=utf-8" and the empty line, then `body` writes the page.
// The library keeps everything else ERRORCGI promises: the held response
// replaced, the program's headers and cookies left out, the log line (which
// always carries the call trace). With `show_trace` the body gets the trace
// to show visitors; without it, it gets an empty text. A failure inside
// `body` (a header routine called there raises too: the block went out)
// falls back to the library's page for the first failure, and its own log
// line follows the first one. An empty `body` gives back the library's page.
void ERRORPAGE(ErrorPageBody body, bool show_trace = false, Site at = Site::current());

}  // namespace cgi
