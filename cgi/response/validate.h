// The held response put to use: a validator and 304 for a generated page
// (VALIDATE), and the stage that compresses the body (COMPRESS,
// cgi/response/compress.h, switches it on; the codecs live there, so a program
// that never compresses links none of them).
//
// The library holds the whole response until it is complete (cgi/io/output.h),
// so the whole body is known before a byte leaves. Once either routine was
// called, the header block is written by this unit when the response is
// complete (QUIT) or when its body passes the held size (64 KiB) or is sent
// early (SENDFLUSH): then the response streams, gets no ETag and is answered
// in full. The response's block must be the header routines' (header.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubPrecondition = 2121;  // PRECONDITIONS given a malformed tag or date

// RFC 9110 8.8.3, 13.1, 13.2.2, 15.4.5: this response gets a strong ETag, a
// digest of its whole body before coding, with "-gz", "-br" or "-zst"
// appended when it is coded: one tag per representation. The request's
// preconditions are then evaluated in RFC 9110 13.2.2's order against that
// tag and the program's Last-Modified (SETHEADER, an HTTP-date): If-Match
// (strong comparison; "*" matches), else If-Unmodified-Since, each failed
// one answered 412 Precondition Failed; If-None-Match (weak comparison with
// the tag that would be sent now, coding included; "*" matches), else, for GET
// and HEAD, If-Modified-Since not before Last-Modified, answered 304 for GET
// and HEAD and 412 for other methods. A 304 carries every header of the 200
// but the Content- ones and Last-Modified, and no body; a 412 the same with
// Content-Length: 0. A 200 held whole carries Content-Length; a HEAD gets
// exactly its GET's header fields (coding, ETag and Content-Length included)
// and no body. Only a 200 held whole is validated. Raises (kSubHeaderLate)
// once a byte of the response was written.
//
// Behind a shared cache (a CDN, a proxy), a page that differs per visitor
// (it reads a cookie or credentials) needs "Cache-Control: private" (or
// no-store), or, when the cache may keep one copy per cookie, "Vary: Cookie";
// else the cache may answer one visitor's page, or its 304, to another.
void VALIDATE(Site at = Site::current());
// The ETag VALIDATE gives an uncoded 200 whose body is `body` (RFC 9110
// 8.8.3), quotes included: a double quote, 32 lower-case hex digits, a double
// quote. A coded answer's tag has "-gz", "-br" or "-zst" before the closing
// quote. What PRECONDITIONS compares for a resource's bytes; not
// cryptographic: it tells changed bodies apart.
std::string ETAGOF(std::string_view body);
// This response stays uncoded though COMPRESS is on (its Vary stays): for a
// page that shows a secret (a token, a session's data) beside text an
// attacker can choose (a query echoed, a search term), whose coded length
// would tell a right guess of the secret (BREACH). Raises (kSubHeaderLate)
// once a byte of the response was written.
void UNCOMPRESSED(Site at = Site::current());
// RFC 9110 14: this response answers a GET's single range. With it, every
// answer of a 200 held whole carries "Accept-Ranges: bytes"; a GET whose
// Range header asks for one range (bytes=FIRST-LAST, FIRST- or -SUFFIX), once
// its preconditions passed and its If-Range (an entity-tag compared strongly
// with the response's, or an HTTP-date equal to its Last-Modified), if any,
// holds, is answered 206 Partial Content with those bytes and "Content-Range:
// bytes FIRST-LAST/LENGTH"; a range no byte satisfies gets 416 Range Not
// Satisfiable with "Content-Range: bytes */LENGTH" and no body. Several ranges,
// a Range that does not parse, a failed If-Range, HEAD and other methods get
// the whole representation. Ranges are of the uncoded bytes: with COMPRESS on,
// a request that carries Range is answered uncoded (its ETag the uncoded one).
// Only a 200 held whole (at most 64 KiB) is answered in parts; one that
// streams is answered whole. Raises (kSubHeaderLate) once a byte of the
// response was written. SENDFILE alone answers every request whole.
void RANGES(Site at = Site::current());
// RFC 9110 13.2.2 for a request that changes the resource (PUT, POST, DELETE,
// PATCH, ...), called before it changes anything, with the resource's current
// entity-tag (ETAGOF's form, W/ allowed; empty when it does not exist) and
// Last-Modified (an HTTP-date, or empty): If-Match (strong; "*" matches an
// existing resource), else If-Unmodified-Since; If-None-Match (weak; "*"
// matches an existing resource, so "If-None-Match: *" guards a creation),
// else, for GET and HEAD, If-Modified-Since. When a condition fails, the
// response is answered 412 (304 for a GET or HEAD that If-None-Match or
// If-Modified-Since names), with the ETag when there is one and no body, and
// the request ends (QUIT); else it returns and the program goes on. A tag
// that is no entity-tag or a date that is no HTTP-date raises
// (kSubPrecondition); once a byte of the response was written, kSubHeaderLate.
void PRECONDITIONS(Arg etag, Arg last_modified = "", Site at = Site::current());

}  // namespace cgi
