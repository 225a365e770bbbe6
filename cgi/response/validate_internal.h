// The held-response stage as the library's own units see it: the codecs'
// shape and COMPRESS's settings (cgi/response/compress.cpp fills them), the
// switch that turns compression on, and the rules VALIDATE applies, for the
// unit, its tests and benchmarks. Internal: VALIDATE (cgi/response/validate.h)
// and COMPRESS (cgi/response/compress.h) are what programs call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cgi {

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
