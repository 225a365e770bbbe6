#include "cgi/pairs.h"

#include <cmath>

namespace cgi {
namespace pairs {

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
    out.resize(static_cast<std::size_t>(pairs::decode(out.data(), text.data(), text.data() + text.size()) - out.data()));
    return out;
}

double HEX2DEC(std::string_view text, Site at) {
    CGI_ROUTINE("HEX2DEC", at);
    std::string_view t = bytes::rtrim(text);
    double result = 0;
    int k = 0;
    for (std::size_t i = t.size(); i-- > 0;) {
        int d = pairs::kHex[static_cast<unsigned char>(t[i])];
        if (d < 0) continue;
        // A zero digit adds nothing; skipping it keeps 0 times an overflowed
        // power from turning the result into NaN.
        if (d > 0) result += d * std::pow(16.0, k);
        ++k;
    }
    return result;
}

}  // namespace cgi
