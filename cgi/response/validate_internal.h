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
// RFC 9110 13.1.1, 13.1.2: does the If-Match or If-None-Match value name
// `etag` (the entity-tag as sent, quotes included; empty: no current
// representation)? "*" names any current representation; `strong` compares as
// If-Match does (neither tag weak), else weakly. A malformed list names nothing.
bool tag_listed(std::string_view value, std::string_view etag, bool strong);
// RFC 9110 8.8.3: [ "W/" ] DQUOTE *etagc DQUOTE.
bool is_entity_tag(std::string_view tag);
// What RFC 9110 13.2.2's evaluation of the preconditions gives.
enum class Verdict { Proceed, NotModified, Failed };
// The request's conditional fields, and its method.
struct Conditions {
    std::string_view method;
    std::string_view if_match, if_unmodified_since, if_none_match, if_modified_since;
};
// RFC 9110 13.2.2, in its order: If-Match (strong), else If-Unmodified-Since;
// If-None-Match (weak), else, for GET and HEAD, If-Modified-Since. A listed
// If-None-Match tag is NotModified for GET and HEAD, Failed for any other
// method. `last_modified` is an HTTP-date or empty; a date that does not
// parse, in the request or here, leaves its condition out.
Verdict evaluate(const Conditions& c, std::string_view etag, std::string_view last_modified);
// RFC 9110 14.1.2, 14.1.1: what a Range header asks of a representation of
// `length` bytes. Ignored: no "bytes=" ranges-specifier, or one that does not
// parse (a last-pos before its first-pos among them); Several: more than one
// range (answered with the whole representation); Unsatisfiable: one range
// that no byte of the representation satisfies (416); One: bytes first..last,
// both within it.
struct RangeAsked {
    enum Kind { Ignored, Several, Unsatisfiable, One } kind = Ignored;
    std::size_t first = 0, last = 0;
};
RangeAsked range_asked(std::string_view value, std::size_t length);
// RFC 9110 13.1.5: does If-Range's value name the representation (an
// entity-tag compared strongly with `etag`, or an HTTP-date equal to
// `last_modified`)?
bool if_range_holds(std::string_view value, std::string_view etag, std::string_view last_modified);

// RFC 9110 5.6.7: an HTTP-date (IMF-fixdate, or the obsolete RFC 850 and
// asctime forms) as seconds since 1970; -1 for anything else.
long long http_date(std::string_view text);
// Is the media type (parameters ignored, ASCII case ignored) one compressed by
// default (text/*, application/json, application/javascript,
// application/xml, image/svg+xml) or one of `types`?
bool compressible(std::string_view type, const std::vector<std::string>& types);

}  // namespace held

}  // namespace cgi
