// The file built-ins' end of a request, for the request loop
// (cgi/startup/serve.cpp). Internal: FOPEN and FCLOSE
// (cgi/builtins/platform.h) are what programs call.
#pragma once

namespace cgi {

// Closes every descriptor FOPEN gave that FCLOSE has not closed (RUN calls it
// at each FastCGI request's end, so a raise between the two leaks nothing).
void close_request_files();

}  // namespace cgi
