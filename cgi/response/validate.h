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

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

namespace held {

// A content coding as the stage uses it. put() codes `in` onto `out`: `mode`
// 0 goes on, 1 flushes (every byte put so far can be decoded from what came
// out), 2 ends the stream.
struct Codec {
    std::string_view name;  // the Content-Encoding token
    std::string_view tag;   // appended to the ETag
    void* (*open)(int level);
    void (*put)(void* state, std::string_view in, int mode, std::string& out);
    void (*close)(void* state);
    // The whole body in one call (the held case); null: open, put, close.
    std::string (*whole)(std::string_view in, int level);
};

// What COMPRESS asked for.
struct Settings {
    std::vector<const Codec*> codecs;  // in the program's order of preference
    std::vector<int> levels;           // one per codec
    std::size_t min_size = 1024;
    std::vector<std::string> types;  // media types beyond the default ones
};

// Switches compression on for this response (COMPRESS); raises as VALIDATE.
void compress(Settings settings, std::string_view operation);

// The ETag's digest of the body: 32 lower-case hex digits (two 64-bit lanes
// of a multiply-and-shift hash over 8-byte words); not cryptographic: it tells
// changed pages apart, it does not resist a chosen collision.
std::string digest(std::string_view body);
// RFC 9110 13.1.2: does the If-None-Match value name the body of digest
// `base` ("*", or an entity-tag, W/ or not, whose opaque part is base, with
// or without a coding's tag)?
bool none_match(std::string_view value, std::string_view base);
// RFC 9110 5.6.7: an HTTP-date (IMF-fixdate, or the obsolete RFC 850 and
// asctime forms) as seconds since 1970; -1 for anything else.
long long http_date(std::string_view text);
// Is the media type (parameters ignored, ASCII case ignored) one compressed by
// default (text/*, application/json, application/javascript,
// application/xml, image/svg+xml) or one of `types`?
bool compressible(std::string_view type, const std::vector<std::string>& types);

}  // namespace held
}  // namespace cgi
