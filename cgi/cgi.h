// The CGI support library: the whole public interface.
//
//   decode.h     INITCGI, GETCGIVALUE, GETCOOKIEVALUE, FORMFILES: form data
//                (also multipart/form-data uploads) and cookies
//   body.h       REQUESTBODY: the raw request body
//   auth.h       AUTHORIZATION, SAMESECRET: Basic and Bearer credentials
//   limits.h     RequestLimits, SETLIMITS: what a request may hold
//   fields.h     FORMPAIRS, FORMVALUES, QUERYPAIRS, COOKIES, INTVALUE, ...:
//                every pair as sent, cookies as sent, typed values
//   variables.h  HEADER, CONTENTTYPE, REQUESTVARIABLES: headers and CGI variables
//   response.h   SEND, SENDSTREAM, SENDSTATUS, ... SENDFILE: the response bytes
//   header.h     SETSTATUS, SETHEADER, ADDHEADER, SETCONTENTTYPE,
//                SETDISPOSITION, REDIRECT: the header block built by routines
//   cookie.h     Cookie, SETCOOKIE, DELETECOOKIE, COOKIEENCODE
//   routes.h     ROUTE, PATHVALUE: Go-style route patterns, 404 and 405 answered
//   crossorigin.h  CROSSORIGIN: cross-site requests of unsafe methods answered 403
//   negotiate.h  ACCEPTEDTYPE, CHOOSETYPE, PARSEACCEPT: the answer's type from Accept
//   validate.h   VALIDATE: an ETag and 304 for the held response; ETAGOF
//   compress.h   COMPRESS, CODINGS: the body coded as the client accepts
//   acceptencoding.h  PARSEACCEPTENCODING, CODINGWEIGHT, CHOOSECODING
//   errorpage.h  ERRORCGI, the error page; ERRORPAGE, a program's own page
//   run.h        RUN: program start-up, as a CGI or a FastCGI application,
//                in a sandbox
//   failure.h    error records, the failure handler, RAISE, QUIT
//   errorlog.h   LOGLINE: one line of the server's error log
//   text.h       the "+" operator (join), UPPER, HTMLESCAPE, URLENCODE, JSONESCAPE, ...
//   platform.h   the environment and file built-ins
//   trace.h      the call trace (levels, PROCNAME, PROCLINE)
//   bytes.h      Arg, Entry: the library's texts
//
// The layers, each using only those below it, are listed once, in the
// README's Layout (a test holds the tree to it).
#pragma once

#include "cgi/builtins/platform.h"
#include "cgi/builtins/text.h"
#include "cgi/errorpage/errorpage.h"
#include "cgi/failure/errorlog.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"
#include "cgi/request/acceptencoding.h"
#include "cgi/request/auth.h"
#include "cgi/request/body.h"
#include "cgi/request/decode.h"
#include "cgi/request/fields.h"
#include "cgi/request/limits.h"
#include "cgi/request/variables.h"
#include "cgi/response/compress.h"
#include "cgi/response/cookie.h"
#include "cgi/response/crossorigin.h"
#include "cgi/response/header.h"
#include "cgi/response/negotiate.h"
#include "cgi/response/response.h"
#include "cgi/response/routes.h"
#include "cgi/response/validate.h"
#include "cgi/startup/run.h"
