// The response's header block, built by routines: the status, header lines,
// the content type, a download's file name and redirects (cookies:
// cgi/response/cookie.h).
//
// A program that calls none of these routines writes its response exactly as
// before, byte for byte, through SEND and the other writers of response.h.
// Once one of them was called, the response has a header block of its own,
// held until the first byte of the body: the first write of SEND, SENDSTREAM,
// any writer of response.h (or QUIT, when the body is empty) writes it first,
// as
//
//     Status: CODE PHRASE                      (200 OK unless set)
//     Content-Type: TYPE                       (text/html; charset=utf-8 unless set)
//     the header lines and the Set-Cookie lines, in the order they were set
//     an empty line
//
// all lines ended by CR LF. Once any byte of the response was written (by SEND,
// SENDSTREAM, a writer of response.h, or the block itself), every routine here
// raises: a header can no longer join a block that went out. Each failure is an
// "Argument error"-class failure (GenCode kGenArgument) with its own SubCode
// and description, so that it ends in the error page (status 500), and no
// line of it is written. The error page replaces the block: nothing set here
// (cookies above all) reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubStatus = 2101;         // a code outside 200..599
inline constexpr std::uint16_t kSubHeaderName = 2102;     // a name that is no RFC 9110 token
inline constexpr std::uint16_t kSubHeaderValue = 2103;    // a value with CR, LF, NUL or another control
inline constexpr std::uint16_t kSubHeaderRefused = 2104;  // a name the header routines refuse
inline constexpr std::uint16_t kSubHeaderLate = 2105;     // a header routine after the response began
inline constexpr std::uint16_t kSubNoBody = 2106;         // body bytes for a 204 or 304
inline constexpr std::uint16_t kSubContentType = 2107;    // a malformed media type or charset
inline constexpr std::uint16_t kSubDisposition = 2108;    // a malformed disposition or file name
inline constexpr std::uint16_t kSubRedirect = 2109;       // no redirect code, or no location

// The status of the response: any final code from 200 to 599, written as
// "Status: CODE PHRASE". The phrase is RFC 9110's for the codes it defines
// (and the IANA registry's for the registered codes other RFCs define: 207,
// 208, 226, 423, 424, 425, 428, 429, 431, 451, 506, 507, 508, 510, 511), and
// kUnregisteredPhrase for every other code. A code outside 200..599 raises
// (kSubStatus). With 204 or 304 the response has no body: the block carries
// no default Content-Type, and any body byte written afterwards raises
// (kSubNoBody). Setting it again replaces it.
void SETSTATUS(int code, Site at = Site::current());
// The phrase SETSTATUS writes for `code` (also outside 200..599).
std::string_view STATUSPHRASE(int code);
inline constexpr std::string_view kUnregisteredPhrase = "Unregistered";

// Sets the header line "NAME: VALUE": every line of that name set before
// (names compare ignoring ASCII case) goes, the new one comes last. The name must be an RFC 9110 token (letters, digits
// and ! # $ % & ' * + - . ^ _ ` | ~), not empty (kSubHeaderName). The value may hold any byte but the controls: CR, LF,
// NUL and every other byte below 32 but HTAB, and 127, raise (kSubHeaderValue), so a value can never start a line of
// its own, nor fold onto the next one (obs-fold). Refused by name (kSubHeaderRefused), each with its own routine or the
// server's: Status (SETSTATUS, REDIRECT), Content-Type (SETCONTENTTYPE), Set-Cookie (SETCOOKIE), Content-Length,
// Transfer-Encoding and Connection (the server's); and X-Accel-Redirect, X-Sendfile and X-LIGHTTPD-send-file, which
// make nginx, Apache (mod_xsendfile) or lighttpd send a file in place of the response. A Location line is refused
// (kSubHeaderRefused) when the block is written with a status other than 201 or 3xx: beside a 200, a server takes a
// local path for a CGI local redirect (RFC 3875 6.2.2) and serves that URL in place. The library offers no local
// redirect; REDIRECT answers the client.
void SETHEADER(Arg name, Arg value, Site at = Site::current());
// Adds the header line "NAME: VALUE" after those set before, keeping any of
// the same name (e.g. Vary, Link). The same rules as SETHEADER. A routine that
// chooses the body's type from the request's Accept adds "Vary: Accept"
// through it (and sets the type with SETCONTENTTYPE).
void ADDHEADER(Arg name, Arg value, Site at = Site::current());

// Sets the content type: "TYPE; charset=CHARSET", or TYPE alone when the
// charset is empty. TYPE is "type/subtype" (two tokens), optionally followed
// by parameters ("; name=value", the value a token or a quoted string); the
// charset is a token. Anything else raises (kSubContentType). Without this
// call the block says "text/html; charset=utf-8".
void SETCONTENTTYPE(Arg type, Arg charset = "utf-8", Site at = Site::current());

// The longest file name SETDISPOSITION writes, in bytes of UTF-8.
inline constexpr std::size_t kDispositionNameMost = 200;

// Sets Content-Disposition (RFC 6266): the disposition type ("attachment" or
// "inline", any token) and, when `filename` is not empty, the file name the
// browser saves the body as, written so that every browser saves it as
// given (RFC 6266 appendix D). A name of printable ASCII without "%" and "\"
// is written as filename="NAME" (" escaped as \"). A name holding "%", "\",
// a control or a byte beyond ASCII also gets filename*=UTF-8''NAME in the
// encoding of RFC 8187 (every byte outside attr-char as %XX), which browsers
// prefer, after an ASCII filename= fallback in which each such character is
// "_" (a browser that read a "%" in filename would decode it). Bytes that are
// not UTF-8 become "_" in both, so filename* is always UTF-8. A name over
// kDispositionNameMost bytes is cut to it, keeping its extension (a last "."
// and at most 15 bytes after it); browsers refuse longer names. A type that is
// no token raises (kSubDisposition).
void SETDISPOSITION(Arg type, Arg filename, Site at = Site::current());

// Where REDIRECT may send the client: anywhere, or to a path of this site.
enum class RedirectTo { Anywhere, ThisSite };

// A redirect: status `code`, one of 301, 302, 303, 307 and 308, and the
// Location line; anything else, or an empty location, raises (kSubRedirect).
// The Status line is always written, so a server never takes a local path for
// a CGI server-side redirect (RFC 3875 6.2.2). Every byte that a URI reference
// (RFC 3986) may not hold is written as %XX: controls, space, " < > \ ^ ` { | },
// bytes from 127 up, and a % not followed by two hex digits; the reserved and
// unreserved characters, and %XX escapes already there, stay as they are.
// With RedirectTo::ThisSite (an open-redirect guard, for a location that
// comes from the request) the location, so written, must be a path of this
// site: it starts with "/" and not with "//"; anything else raises
// (kSubRedirect) and nothing is written.
void REDIRECT(int code, Arg location, RedirectTo to = RedirectTo::Anywhere, Site at = Site::current());

}  // namespace cgi
