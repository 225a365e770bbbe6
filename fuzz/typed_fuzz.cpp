// Typed values: the input is "min NUL max NUL text" (missing parts: bounds
// 0 and 100, no text). PARSEINT and PARSEDECIMAL must equal the plain
// references (tests/support/fields_reference.h: the integer compared as
// decimal text, the decimal read by strtod) in value and reason; a value
// given lies within its bounds; nothing a visitor sends raises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cgi/request/fields.h"
#include "property.h"
#include "support/fields_reference.h"

namespace fref = testing_support::fref;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> seg = prop::split_nul(input);
    long long lo = 0, hi = 100;
    if (seg.size() >= 3) {
        lo = std::strtoll(seg[0].c_str(), nullptr, 10);
        hi = std::strtoll(seg[1].c_str(), nullptr, 10);
        if (lo > hi) std::swap(lo, hi);
    }
    std::optional<std::string> text;
    if (seg.size() >= 3)
        text = seg[2];
    else if (seg.size() == 1)
        text = seg[0];
    std::optional<std::string_view> view;
    if (text) view = *text;

    cgi::IntValue i = cgi::PARSEINT(view, lo, hi, -1);
    auto [iv, iw] = fref::parse_int(text, lo, hi, -1);
    prop::check(i.value == iv && static_cast<int>(i.reason) == static_cast<int>(iw), "integer differs", input);
    prop::check(i.reason != cgi::Reason::Given || (i.value >= lo && i.value <= hi), "integer out of bounds", input);

    double dlo = static_cast<double>(lo) / 8, dhi = static_cast<double>(hi) / 8;
    cgi::DecimalValue d = cgi::PARSEDECIMAL(view, dlo, dhi, 0.25);
    auto [dv, dw] = fref::parse_decimal(text, dlo, dhi, 0.25);
    prop::check(static_cast<int>(d.reason) == static_cast<int>(dw), "decimal reason differs", input);
    prop::check(d.value == dv, "decimal value differs", input);
    return 0;
}
