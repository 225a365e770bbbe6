// CLEAN and HEX2DEC on any bytes. CLEAN must equal the reference one-pass
// decoder; walking the input alongside its output, every "+" must give a blank,
// every other plain byte itself, and every "%" one byte equal to the low 8 bits
// of HEX2DEC of the (at most two) bytes after it. HEX2DEC of the whole input
// must equal the exact value of its hexadecimal digits while that value fits a
// double exactly, and otherwise be a whole number of at least 2^52 or, beyond
// 256 digits, infinity; never NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/request/decode_internal.h"
#include "property.h"

namespace {

// HEX2DEC of the whole input against exact integer arithmetic.
void check_hex2dec(std::string_view in) {
    double got = cgi::HEX2DEC(in);
    std::string_view trimmed = in;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    std::uint64_t exact = 0;
    std::size_t significant = 0;
    for (char c : trimmed) {
        int d = ref::hex_digit(c);
        if (d < 0 || (significant == 0 && d == 0)) continue;
        if (++significant <= 13) exact = exact * 16 + static_cast<std::uint64_t>(d);
    }
    if (significant <= 13) {
        prop::check(got == static_cast<double>(exact), "HEX2DEC differs from the digits' value", in);
        return;
    }
    // At least 14 significant digits: the value is at least 16^13 = 2^52, a
    // whole number, or infinity once the powers of 16 overflow; never NaN.
    prop::check(got >= 4503599627370496.0, "HEX2DEC of many digits is below 2^52 (or NaN)", in);
    prop::check(std::isinf(got) || got == std::floor(got), "HEX2DEC of many digits is no whole number", in);
    if (significant > 256) prop::check(std::isinf(got), "HEX2DEC of more than 256 digits is finite", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string out = cgi::CLEAN(in);
    std::string want = ref::clean(in);
    if (out != want) prop::fail("CLEAN differs from the reference", in);

    std::size_t i = 0;  // position in the input
    std::size_t o = 0;  // position in the output
    while (i < in.size()) {
        prop::check(o < out.size(), "CLEAN output too short", in);
        char c = in[i];
        if (c == '%') {
            std::size_t n = in.size() - i - 1 < 2 ? in.size() - i - 1 : 2;
            double v = cgi::HEX2DEC(in.substr(i + 1, n));
            prop::check(v >= 0 && v < 256 && v == std::floor(v), "HEX2DEC of two bytes out of range",
                        in.substr(i, n + 1));
            prop::check(static_cast<unsigned char>(out[o]) == static_cast<unsigned>(v) % 256,
                        "escape byte is not HEX2DEC of its bytes", in.substr(i, n + 1));
            i += 1 + n;
        } else {
            prop::check(out[o] == (c == '+' ? ' ' : c), "plain byte changed", in.substr(i, 1));
            i += 1;
        }
        ++o;
    }
    prop::check(o == out.size(), "CLEAN output too long", in);
    prop::check(prop::count_byte(out, '+') <= prop::count_plus_escapes(in), "a '+' that no %2B made", in);

    check_hex2dec(in);
    return 0;
}
