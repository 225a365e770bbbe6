// Response writing: every byte of the CGI response goes through these routines.
//
// A response whose header block is built by routines (cgi/response/header.h)
// gets that block written by the first of these writes; once any byte was
// written, the header routines raise. With a status of 204 or 304 set there,
// a write of body bytes raises.
//
// The response is standard output, held in the process until it is complete
// (QUIT) or passes 64 KiB (cgi/io/output.h); bytes are never translated and write
// errors are ignored. Ordinary callers pass strings; a missing text
// (std::nullopt) where one is required raises "Argument error".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

// SENDSTATUS, SENDHEADER, SENDHEAD2 or SENDCOOKIE after a routine of
// cgi/response/header.h or cookie.h opened the header block: their lines
// would land in the body. (SEND of header lines is not checked.)
inline constexpr std::uint16_t kSubOldHeader = 2110;

// Writes the text and CR LF.
void SEND(Arg text, Site at = Site::current());
// Writes the text unchanged.
void SENDSTREAM(Arg text, Site at = Site::current());
// A response whose first line has no header field's form ("NAME:"), when no
// routine of header.h or cookie.h ran, is written as it is, and QUIT writes
// one line of the error log saying so: a server answers it with 502.
//
// Writes "Status: 200 OK" and "Content-type: text/html"; the header block
// stays open. Raises (kSubOldHeader) after a header routine opened the block,
// as do SENDHEADER, SENDHEAD2 and SENDCOOKIE.
void SENDSTATUS(Site at = Site::current());
// As SENDSTATUS; the title is ignored.
void SENDHEADER(Arg title = std::nullopt, Site at = Site::current());
// As SENDSTATUS, then the empty line that ends the header block; the title is ignored.
void SENDHEAD2(Arg title = std::nullopt, Site at = Site::current());
// Writes "<HTML><HEAD><TITLE>", the title, "</TITLE>" and CR LF.
void SENDTITLE(Arg title, Site at = Site::current());
// Writes "</HEAD>" and "<BODY>" lines; the argument is ignored.
void SENDBODY(Arg ignored = std::nullopt, Site at = Site::current());
// The cookie page's writer, kept byte for byte: writes
// "SET-COOKIE: NAME=VALUE ;expires=sat, 23-10-2004 00:00:00 GMT", CR LF, and
// the empty line (CR LF) that ends the header block; nothing when either text
// is missing. Name and value are written unchecked; the fixed expiry text has
// a numeric month, which the cookie-date algorithm of RFC 6265 cannot parse,
// so browsers keep the cookie for the session, scoped to the script's folder.
// Any other cookie: SETCOOKIE (cgi/response/cookie.h).
void SENDCOOKIE(Arg name = std::nullopt, Arg value = std::nullopt, Site at = Site::current());
// Writes "</BODY></HTML>" and CR LF.
void SENDFOOTER(Site at = Site::current());
// Copies every byte of the file; nothing when it cannot be opened. The copy
// stops at the first write that fails (the client went away).
void SENDFILE(Arg name, Site at = Site::current());
// Sends what is held now; the rest of the response is held again. An error
// page can then no longer replace what went out.
void SENDFLUSH(Site at = Site::current());

}  // namespace cgi
