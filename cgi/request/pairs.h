// The decoding rules: a request text split into (name, value) pairs, and
// names and values URL-decoded. Pure byte work; only CLEAN and HEX2DEC, the
// library's private routines, open a call-trace level.
//
// Form data ("application/x-www-form-urlencoded", HTML 4.01 17.13.4) and the
// cookie header (RFC 6265 5.4) share one splitter: pairs end at a separator
// ('&' or ';'), a pair's name ends at its first '='; a text without '=' holds
// no further pair. "+" is a blank and "%" takes the (at most) two bytes after
// it, whatever they are, as hexadecimal digits (RFC 3986 2.1, leniently).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/scan.h"
#include "cgi/ground/trace.h"

namespace cgi {

// URL-decodes one name or value: "+" becomes a blank, then "%" escapes are decoded
// in one pass; a "%" takes up to two following bytes, whatever they are.
std::string CLEAN(std::string_view text, Site at = Site::current());
// Value of the hexadecimal digits in `text`, other bytes skipped.
double HEX2DEC(std::string_view text, Site at = Site::current());

namespace pairs {

enum class Kind { Form, Cookie };

// CLEAN's decoding from [p, end) to `out` (room for end - p bytes); returns the
// end of what it wrote. Bytes that decoding produced are never looked at again.
char* decode(char* out, const char* p, const char* end);
// Walks the pairs of `text` split at `sep`, in order, handing `fn` each raw name
// and raw value with their trailing blanks removed; `fn` returns false to stop.
// Returns how many bytes of the text the walk covered.
template <class Fn>
std::size_t for_each_pair(std::string_view text, char sep, Fn&& fn);
// Finishes a raw name into `out` (room for raw.size() bytes); returns its length:
// decoded, trailing blanks removed, for a cookie also leading white space
// removed and upper-cased.
std::size_t finish_name(char* out, std::string_view raw, Kind kind);
// Does the raw name, once finished, equal `key` ignoring ASCII case?
bool name_matches(std::string_view raw, std::string_view key, Kind kind);
// At most how many pairs for_each_pair finds in `text`.
std::size_t max_pairs(std::string_view text, char sep);

// ---------------------------------------------------------------------------
// Definitions, inline: the splitter runs once per pair of every request text.

inline std::size_t rtrim_len(const char* s, std::size_t n) {
    while (n > 0 && s[n - 1] == ' ') --n;
    return n;
}

template <class Fn>
std::size_t for_each_pair(std::string_view text, char sep, Fn&& fn) {
    // After a pair that ends at a separator, the next pair starts right after
    // that separator. Trailing blanks of the remaining text are the same for
    // every pair: the remaining text is always a tail of `text`.
    const char* const base = text.data();
    const std::size_t size = text.size();
    const std::size_t trimmed_end = rtrim_len(base, size);
    std::size_t pos = 0;
    while (pos < size) {
        const char* eq = scan::find_byte(base + pos, base + size, '=');
        if (eq == nullptr) return size;
        std::size_t e = static_cast<std::size_t>(eq - base);
        std::string_view raw_name(base + pos, rtrim_len(base + pos, e - pos));
        const char* value = eq + 1;
        const char* s = scan::find_byte(value, base + size, sep);
        std::string_view raw_value;
        if (s != nullptr) {
            raw_value = {value, rtrim_len(value, static_cast<std::size_t>(s - value))};
            pos = static_cast<std::size_t>(s - base) + 1;
        } else {
            raw_value = {value, e + 1 < trimmed_end ? trimmed_end - e - 1 : 0};
            pos = size;
        }
        if (!fn(raw_name, raw_value)) return pos;
    }
    return size;
}

}  // namespace pairs
}  // namespace cgi
