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

#include <string>
#include <string_view>

#include "cgi/ground/trace.h"

namespace cgi {

// RFC 9110 8.8.3, 13.1.2, 13.1.3, 15.4.5: this response gets a strong ETag,
// a digest of its whole body before coding, with "-gz", "-br" or "-zst"
// appended when it is coded; a GET or HEAD whose If-None-Match names it (weak
// comparison, "*", any coding's tag of the same body), or, without
// If-None-Match, whose If-Modified-Since (an HTTP-date) is not before the
// program's Last-Modified (SETHEADER), is answered 304 with every header of
// the 200 but the Content- ones, and no body. Only a 200 held whole gets
// either. Raises (kSubHeaderLate) once a byte of the response was written.
void VALIDATE(Site at = Site::current());
// The ETag VALIDATE gives an uncoded 200 whose body is `body` (RFC 9110
// 8.8.3), quotes included: a double quote, 32 lower-case hex digits, a double
// quote. A coded answer's tag has "-gz", "-br" or "-zst" before the closing
// quote. For a program that checks If-Match (RFC 9110 13.1.1) against a
// resource's bytes itself; not cryptographic: it tells changed bodies apart.
std::string ETAGOF(std::string_view body);

}  // namespace cgi
