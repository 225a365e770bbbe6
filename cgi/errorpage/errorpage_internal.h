// The error page's reset, for the request loop (cgi/startup/serve.cpp).
// Internal: ERRORCGI and ERRORPAGE (cgi/errorpage/errorpage.h) are what
// programs call.
#pragma once

namespace cgi {

// Before a request: the library's page again, whatever ERRORPAGE set.
void reset_error_page();

}  // namespace cgi
