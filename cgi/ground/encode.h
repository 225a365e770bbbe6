// Byte encodings of texts for response bodies: a URI query component and the
// contents of a JSON string. Pure functions, no call-trace level, no failure;
// the built-ins URLENCODE and JSONESCAPE (cgi/builtins/text.h) call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cgi::encode {

// RFC 3986 2.1, 2.3: appends `s` with every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex; a blank is %20).
void append_url_component(std::string& out, std::string_view s);
// RFC 8259 7: appends `s` as the text between a JSON string's quotes (the escapes: cgi/ground/encode.cpp).
void append_json_string(std::string& out, std::string_view s);

// One step of UTF-8 decoding (the Unicode Standard, Table 3-7) at the start of `s`.
struct Utf8Step {
    std::size_t length;  // bytes the step takes: the whole sequence, or its maximal subpart (at least 1)
    bool valid;          // a well-formed sequence; otherwise the bytes stand for one U+FFFD
};
// The Unicode Standard 3.9: the step at the start of a non-empty `s` (one U+FFFD per maximal subpart).
Utf8Step utf8_step(std::string_view s);

}  // namespace cgi::encode
