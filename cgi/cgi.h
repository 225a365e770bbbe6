// The CGI support library: the whole public interface.
//
//   decode.h     INITCGI, GETCGIVALUE, GETCOOKIEVALUE, FORMFILES: form data
//                (also multipart/form-data uploads) and cookies
//   fields.h     FORMPAIRS, FORMVALUES, QUERYPAIRS, COOKIES, INTVALUE, ...:
//                every pair as sent, cookies as sent, typed values
//   variables.h  HEADER, CONTENTTYPE, REQUESTVARIABLES: headers and CGI variables
//   response.h   SEND, SENDSTREAM, SENDSTATUS, ... SENDFILE: the response bytes
//   errorpage.h  ERRORCGI, the error page
//   run.h        RUN: program start-up, as a CGI or a FastCGI application,
//                in a sandbox
//   failure.h    error records, the failure handler, RAISE, QUIT
//   text.h       the "+" operator (join), UPPER, HTMLESCAPE, ...
//   platform.h   the environment and file built-ins
//   trace.h      the call trace (levels, PROCNAME, PROCLINE)
//   bytes.h      byte-text rules, Arg, Entry
//
// Layers, each using only those below it: bytes, scan, os, landlock, seccomp,
// channel, fastcgi, output, trace; failure; text, platform; pairs, multipart,
// table, decode, fields, variables, response; errorpage; run.
#pragma once

#include "cgi/ground/bytes.h"
#include "cgi/request/decode.h"
#include "cgi/request/fields.h"
#include "cgi/request/variables.h"
#include "cgi/errorpage/errorpage.h"
#include "cgi/failure/failure.h"
#include "cgi/builtins/platform.h"
#include "cgi/response/response.h"
#include "cgi/startup/run.h"
#include "cgi/builtins/text.h"
#include "cgi/ground/trace.h"
