/*
 * Hands a text to the log writer, raising a failure first when it is missing.
 */
#include "cgi/failure/logline.h"

#include "cgi/failure/failure.h"

namespace cgi {

void LOGLINE(Arg text, Site at) {
    CGI_BUILTIN("LOGLINE", at);
    if (!text) RAISE({.GenCode = kGenArgument, .SubCode = kSubLogLine, .Operation = "LOGLINE"});
    logline::write(*text);
}

}  // namespace cgi
