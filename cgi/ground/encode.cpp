#include "cgi/ground/encode.h"

#include <array>

#include "cgi/ground/http.h"

namespace cgi::encode {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// RFC 3986 2.3: the unreserved bytes, which a URI component keeps as they are.
constexpr std::array<bool, 256> kUnreserved = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
    t['-'] = t['.'] = t['_'] = t['~'] = true;
    return t;
}();

// Bytes a JSON string's contents keep as they are: 0x20 to 0x7f but for
// '"' and '\' (RFC 8259 7) and '<', '>', '&' (so that the text may stand
// inside an HTML script element or attribute: no "</script>", no "<!--", no
// entity). Bytes from 0x80 go through the UTF-8 check.
constexpr std::array<bool, 256> kJsonPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c <= 0x7f; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}();

// The escape of an ASCII byte that is not plain: the short forms of RFC 8259 7, else \u00xx.
void append_json_ascii(std::string& out, unsigned char c) {
    char short_form = 0;
    switch (c) {
        case '"':
            short_form = '"';
            break;
        case '\\':
            short_form = '\\';
            break;
        case '\b':
            short_form = 'b';
            break;
        case '\f':
            short_form = 'f';
            break;
        case '\n':
            short_form = 'n';
            break;
        case '\r':
            short_form = 'r';
            break;
        case '\t':
            short_form = 't';
            break;
        default:
            break;
    }
    if (short_form) {
        out.push_back('\\');
        out.push_back(short_form);
        return;
    }
    const char u[6] = {'\\', 'u', '0', '0', kLowerHex[c >> 4], kLowerHex[c & 15]};
    out.append(u, 6);
}

// The fast path of both escapes: appends the run of bytes from `i` that
// `keep` keeps as they are; returns where it ends.
std::size_t append_kept(std::string& out, std::string_view s, std::size_t i, const std::array<bool, 256>& keep) {
    std::size_t run = i;
    while (run < s.size() && keep[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    return run;
}

}  // namespace

void append_url_component(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    for (std::size_t i = append_kept(out, s, 0, kUnreserved); i < s.size();
         i = append_kept(out, s, i + 1, kUnreserved)) {
        http::append_pct(out, static_cast<unsigned char>(s[i]));
    }
}

Utf8Step utf8_step(std::string_view s) {
    unsigned char lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return {1, true};
    // The sequence's length and the range of its second byte (Table 3-7);
    // the later bytes are 80..BF. C0, C1 and F5..FF start no sequence.
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        if (lead == 0xe0) lo = 0xa0;  // no overlong form
        if (lead == 0xed) hi = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0) lo = 0x90;  // no overlong form
        if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k < n && k < s.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (c < lo || c > hi) break;
        lo = 0x80;
        hi = 0xbf;
    }
    return {k, k == n};
}

// '"' and '\' as \" and \\; \b \f \n \r \t for their controls, the other
// bytes below 0x20 as \u00xx (lower-case hex, as JSON.stringify writes them);
// '<' '>' '&' as \u003c \u003e \u0026 and U+2028 U+2029 as \u2028 \u2029.
// DEL and well-formed UTF-8 stay as they are; each maximal subpart of an
// ill-formed sequence becomes the three bytes of U+FFFD, so the result is
// always UTF-8 (what bytes.decode('utf-8', 'replace') gives in Python).
void append_json_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    std::size_t i = 0;
    while ((i = append_kept(out, s, i, kJsonPlain)) < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            append_json_ascii(out, c);
            ++i;
            continue;
        }
        Utf8Step step = utf8_step(s.substr(i));
        if (!step.valid) {
            out.append("\xEF\xBF\xBD");  // U+FFFD for the maximal subpart
        } else if (step.length == 3 && c == 0xe2 && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
            // U+2028 and U+2029 end a line in JavaScript before ES2019: escaped,
            // the text may stand in a script.
            out.append(s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
        } else {
            out.append(s.data() + i, step.length);
        }
        i += step.length;
    }
}

}  // namespace cgi::encode
