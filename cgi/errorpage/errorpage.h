// The library's failure handler: a Spanish HTML error page (status 500) that
// describes the failure and lists the call trace, and one line for the
// server's error log.
#pragma once

#include "cgi/failure/failure.h"
#include "cgi/ground/trace.h"

namespace cgi {

// Replaces the response with the error page and ends the process with status
// 0. Held output is dropped; when part of the response already went out, the
// page follows it (a regular file is cut back to where the response began).
// The log line goes to standard error after the page, never waiting.
[[noreturn]] void ERRORCGI(const ErrorRecord& record, Site at = Site::current());

}  // namespace cgi
