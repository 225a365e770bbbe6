#include "cgi/request/pairs.h"

#include <cmath>

#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"

namespace cgi {
namespace pairs {
char* decode(char* out, const char* p, const char* end) {
    // A "+" inside an escape counts as the blank it was turned into first,
    // which is no hexadecimal digit either.
    return http::decode_percent<http::Percent::Legacy, true>(out, p, end);
}

std::size_t finish_name(char* out, std::string_view raw, Kind kind) {
    std::size_t len = rtrim_len(out, static_cast<std::size_t>(decode(out, raw.data(), raw.data() + raw.size()) - out));
    if (kind == Kind::Cookie) {
        std::size_t drop = 0;
        while (drop < len && bytes::is_space(static_cast<unsigned char>(out[drop]))) ++drop;
        if (drop > 0) std::memmove(out, out + drop, len - drop);
        len -= drop;
        for (std::size_t i = 0; i < len; ++i)
            out[i] = static_cast<char>(bytes::upper(static_cast<unsigned char>(out[i])));
    }
    return len;
}

bool name_matches(std::string_view raw, std::string_view key, Kind kind) {
    // Finishing never makes a name longer.
    if (raw.size() < key.size()) return false;
    if (!scan::has_escape(raw)) {
        // Nothing to decode: the name is the raw text, trimmed.
        if (kind == Kind::Cookie) raw = bytes::ltrim(raw);
        return bytes::equal_upper(raw, key);
    }
    char small[256];
    std::string large;
    char* buf = small;
    if (raw.size() > sizeof small) {
        large.resize(raw.size());
        buf = large.data();
    }
    return bytes::equal_upper(std::string_view(buf, finish_name(buf, raw, kind)), key);
}

std::size_t max_pairs(std::string_view text, char sep) {
    // Each pair takes one "=" of its own, and all but the last end at a separator.
    std::size_t eq = 0, seps = 0;
    for (char c : text) {
        eq += c == '=';
        seps += c == sep;
    }
    return eq < seps + 1 ? eq : seps + 1;
}

}  // namespace pairs

std::string CLEAN(std::string_view text, Site at) {
    CGI_ROUTINE("CLEAN", at);
    std::string out(text.size(), '\0');
    out.resize(
        static_cast<std::size_t>(pairs::decode(out.data(), text.data(), text.data() + text.size()) - out.data()));
    return out;
}

double HEX2DEC(std::string_view text, Site at) {
    CGI_ROUTINE("HEX2DEC", at);
    std::string_view t = bytes::rtrim(text);
    double result = 0;
    int k = 0;
    for (std::size_t i = t.size(); i-- > 0;) {
        int d = http::hex_value(static_cast<unsigned char>(t[i]));
        if (d < 0) continue;
        // A zero digit adds nothing; skipping it keeps 0 times an overflowed
        // power from turning the result into NaN.
        if (d > 0) result += d * std::pow(16.0, k);
        ++k;
    }
    return result;
}

}  // namespace cgi
