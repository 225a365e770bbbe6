// HTTP's small grammar rules, each written once for every parser and writer of
// the library: the bytes of a token, optional white space, field-value bytes,
// ASCII case, quoted strings and the parameters after a media type or a coding
// (RFC 9110), and percent-encoding (RFC 3986 2.1) with the decoding loop of
// both URL decoders.
//
// Texts are byte strings with an explicit length; a position is an index into
// its text, at most its length. Pure functions, no call-trace level, no
// failure: every text is read to an answer. What a caller does with a text the
// rule refuses (skip it, drop it, refuse the call) stays the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cgi/ground/scan.h"

namespace cgi::http {

// RFC 9110 5.6.2: is c a tchar, a byte of a token (ALPHA, DIGIT or one of !#$%&'*+-.^_`|~)?
bool is_tchar(unsigned char c);
// RFC 9110 5.6.2: where the run of tchar that starts at s[i] ends (i when there is none).
std::size_t token_end(std::string_view s, std::size_t i);
// RFC 9110 5.6.2: is `s` a token, one tchar or more and nothing else?
bool is_token(std::string_view s);

// RFC 9110 5.6.3: is c a byte of OWS (SP or HTAB)?
constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }
// RFC 9110 5.6.3: the first position from i that holds no OWS byte (the end when all do).
std::size_t skip_ows(std::string_view s, std::size_t i);
// RFC 9110 5.6.3: `s` without the OWS at its two ends.
std::string_view trim_ows(std::string_view s);

// RFC 9110 5.5: may c stand in a field value (VCHAR, obs-text, SP, HTAB: no control byte but HTAB, no DEL)?
constexpr bool is_field_byte(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; }
// RFC 9110 5.5: does `s` hold only bytes a field value may hold (empty included)?
bool is_field_text(std::string_view s);

// RFC 9110 5.1 and 5.6.2 (names and tokens ignore case), ASCII only: A-Z to a-z, every other byte unchanged.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// RFC 9110 5.1: appends `s` to `out` with A-Z lower-cased.
void append_lower(std::string& out, std::string_view s);
// RFC 9110 5.1: `s` with A-Z lower-cased.
std::string lowered(std::string_view s);
// RFC 9110 5.1: are a and b equal once A-Z are lower-cased in both?
bool equal_ci(std::string_view a, std::string_view b);

// RFC 9110 5.6.4: where the quoted string that opens at s[i] (a '"') ends, just past its closing '"';
// npos when it does not close. A '\' takes the byte after it along, whatever it is; no byte is refused.
std::size_t quoted_end(std::string_view s, std::size_t i);
// RFC 9110 5.6.4: appends what the quoted string `q` (both quotes included, as quoted_end delimits it)
// stands for: its bytes between the quotes, each quoted-pair "\" X as X.
void append_unquoted(std::string& out, std::string_view q);
// RFC 9110 5.6.1, 5.6.4: the first `c` at or after i that stands outside a quoted string; the end when
// none does (a quoted string that does not close runs to the end).
std::size_t find_unquoted(std::string_view s, std::size_t i, char c);

// RFC 9110 5.6.6: one parameter, name "=" value.
struct Parameter {
    std::string_view name;   // a token
    std::string_view value;  // a token, or a closed quoted string as written (quotes and quoted-pairs in)
};
// What next_parameter found.
enum class Step {
    Parameter,  // one parameter, and after it OWS up to a ";" or the end
    Empty,      // a ";" with only OWS after it up to the next ";" or the end
    End,        // only OWS up to the end
    Malformed,  // bytes that make no parameter; they are passed over up to the next ";" outside a quoted string
};
// RFC 9110 5.6.6: the step of parameters = *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ) at i;
// i moves past it, onto the ";" that starts the next step or the end. Quoted strings as quoted_end reads them.
Step next_parameter(std::string_view s, std::size_t& i, Parameter& p);

// RFC 3986 2.1: the value of c as a hexadecimal digit (0-9, a-f, A-F), -1 for any other byte.
int hex_value(unsigned char c);
// RFC 3986 2.1: appends c percent-encoded: "%" and its two hexadecimal digits, upper-case.
void append_pct(std::string& out, unsigned char c);

// How percent-decoding reads a "%".
enum class Percent {
    // "%" and two hexadecimal digits are one byte; any other "%" stays a byte of its own (the WHATWG URL
    // Standard's percent-decode).
    Whatwg,
    // "%" takes the (at most) two bytes after it, whatever they are: their hexadecimal digits make the
    // byte, other bytes add nothing (so "%zz" is byte 0, "%4" at the end byte 4).
    Legacy,
};
// RFC 3986 2.1: [p, end) percent-decoded into `out` (room for end - p bytes), each "%" read as `rule`
// says, with `plus` each "+" a blank; returns the end of what it wrote. Bytes decoding produced are
// never read again.
template <Percent rule, bool plus>
char* decode_percent(char* out, const char* p, const char* end);

// ---------------------------------------------------------------------------
// Definitions, inline: they run once per byte of every request text.

// The table behind is_tchar.
inline constexpr std::array<bool, 256> kTchar = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
    return t;
}();

// The table behind hex_value.
inline constexpr std::array<signed char, 256> kHexValue = [] {
    std::array<signed char, 256> t{};
    for (signed char& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = t[c - 32] = static_cast<signed char>(c - 'a' + 10);
    return t;
}();

inline bool is_tchar(unsigned char c) { return kTchar[c]; }

inline std::size_t token_end(std::string_view s, std::size_t i) {
    while (i < s.size() && kTchar[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

inline std::size_t skip_ows(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ows(s[i])) ++i;
    return i;
}

inline int hex_value(unsigned char c) { return kHexValue[c]; }

inline void append_pct(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const char e[3] = {'%', kDigits[c >> 4], kDigits[c & 15]};
    out.append(e, 3);
}

// The fast path of decode_percent: copies the run from p without "%" or "+",
// eight bytes at a time, as far as whole words go; returns where it stopped.
inline const char* copy_unescaped(char*& out, const char* p, const char* end) {
    while (end - p >= 8) {
        std::uint64_t w = scan::load8(p);
        if (scan::has_escape8(w)) break;
        std::memcpy(out, &w, 8);
        p += 8;
        out += 8;
    }
    return p;
}

// The "%" at p (p < end) decoded into out as `rule` says; returns the byte after what it took.
template <Percent rule>
inline const char* decode_escape(char*& out, const char* p, const char* end) {
    if constexpr (rule == Percent::Whatwg) {
        int hi = end - p >= 3 ? hex_value(static_cast<unsigned char>(p[1])) : -1;
        int lo = hi >= 0 ? hex_value(static_cast<unsigned char>(p[2])) : -1;
        if (lo < 0) {
            *out++ = '%';
            return p + 1;
        }
        *out++ = static_cast<char>(hi * 16 + lo);
        return p + 3;
    } else {
        const char* stop = end - p >= 3 ? p + 3 : end;
        unsigned value = 0;
        for (++p; p < stop; ++p)
            if (int d = hex_value(static_cast<unsigned char>(*p)); d >= 0)
                value = value * 16 + static_cast<unsigned>(d);
        *out++ = static_cast<char>(value & 0xff);
        return p;
    }
}

template <Percent rule, bool plus>
char* decode_percent(char* out, const char* p, const char* end) {
    while (p < end) {
        p = copy_unescaped(out, p, end);
        if (p == end) break;
        char c = *p;
        if (c == '%') {
            p = decode_escape<rule>(out, p, end);
        } else {
            *out++ = (plus && c == '+') ? ' ' : c;
            ++p;
        }
    }
    return out;
}

// RFC 3875 4.1.2: CONTENT_LENGTH as the library reads it in every mode, as a
// CGI and on its own connection layer: leading white space, one sign, digits
// and one point (a fraction); what follows is ignored.
double content_length_number(std::string_view text);
// The bytes a body of `length` has: its truncation to a signed 32-bit count, 0 below 1.
std::size_t body_count(double length);
// The two together: the body's byte count that a CONTENT_LENGTH text announces.
std::size_t content_length_count(std::string_view text);

}  // namespace cgi::http
