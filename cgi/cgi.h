// The CGI support library: the whole public interface.
//
//   decode.h    INITCGI, GETCGIVALUE, GETCOOKIEVALUE: form data and cookies
//   response.h  SEND, SENDSTREAM, SENDSTATUS, ... SENDFILE: the response bytes
//   failure.h   error records, the failure handler, ERRORCGI, RUN, QUIT
//   trace.h     the call trace (levels, PROCNAME, PROCLINE)
//   text.h      byte-text rules, the "+" operator (join), HTMLESCAPE
//   platform.h  the environment and file built-ins
#pragma once

#include "cgi/decode.h"
#include "cgi/failure.h"
#include "cgi/platform.h"
#include "cgi/response.h"
#include "cgi/text.h"
#include "cgi/trace.h"
