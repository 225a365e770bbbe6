// Compression of the response, negotiated from the request's Accept-Encoding
// (RFC 9110 12.5.3, cgi/request/acceptencoding.h), in CGI and FastCGI mode,
// held or streaming (cgi/response/validate.h). The codecs (zlib's gzip, brotli's
// br, zstd's zstd) are in this unit only: a program that never calls COMPRESS
// links none of them. A codec missing when the library was built leaves its
// coding out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/ground/trace.h"

namespace cgi {

// How COMPRESS codes.
struct Compression {
    std::size_t min_size = 1024;       // a held body below this stays uncoded
    std::vector<std::string> types{};  // media types beyond text/*, JSON, JavaScript, XML, SVG
    // The codings offered, in the order that wins when the client weighs them
    // alike; those this build lacks are left out.
    std::vector<std::string> codings{"gzip", "br", "zstd"};
    int gzip_level = 6;
    int br_level = 5;
    int zstd_level = 3;
};

// RFC 9110 8.4, 12.5.3, 12.5.5: codes this response's body with the coding
// the client prefers of those offered, when the type is compressible, the
// body (held whole) has at least min_size bytes, the status is not 204 or
// 304, the program set no Content-Encoding and no Cache-Control:
// no-transform, and did not call UNCOMPRESSED; adds Content-Encoding, and
// "Vary: Accept-Encoding" to every response, coded or not. A HEAD gets the
// fields its GET would (coding, ETag and Content-Length of the coded body)
// and no body. With RANGES, a request carrying Range is answered uncoded. A
// body that streams is coded as it goes; a failure after coded bytes went out
// writes its page through the same coder and ends the stream. Raises
// (kSubHeaderLate) once a byte of the response was written.
//
// A coded length tells what the body repeats (BREACH): when a page holds a
// secret (a CSRF token, a session's data) and also echoes text the request
// chose (a query, a search term, a form field), over HTTPS, an attacker who
// can make the visitor's browser send requests and can see the answers'
// lengths on the wire guesses the secret a byte at a time (a right guess
// makes the answer shorter). Such a page should be left uncoded
// (UNCOMPRESSED), or keep the secret and the echo apart (a secret masked anew
// for every answer, the echo on another page); a page with neither, or
// served only to its own visitor over no shared link, may be coded.
void COMPRESS(const Compression& how = {}, Site at = Site::current());

// The codings this build can write ("gzip", "br", "zstd", those linked).
std::vector<std::string_view> CODINGS();

}  // namespace cgi
