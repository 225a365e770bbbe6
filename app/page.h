// The cookie report page: the program's request handler.
#pragma once

#include "cgi/trace.h"

// Answers the request with the "uso de cookies" page and ends the process.
[[noreturn]] void MAIN(cgi::Site at = cgi::Site::current());
