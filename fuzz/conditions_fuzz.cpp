// The conditional request and the Range header (cgi/response/validate.cpp):
// the input's NUL-separated segments are the representation's entity-tag,
// If-Match, If-None-Match, a Range value and the representation's length.
// The range asked lies within the representation and does not change when
// the list gains an empty member or the unit is written in capitals; a strong
// match is also a weak one; every entity-tag names itself; "*" names any
// current representation; a method other than GET and HEAD never gets 304;
// a failed If-Match always ends in 412.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/response/validate_internal.h"
#include "property.h"

namespace held = cgi::held;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> s = prop::split_nul(input);
    s.resize(5);
    const std::string &etag = s[0], &if_match = s[1], &if_none_match = s[2], &range = s[3];
    std::size_t length = 0;
    for (char c : s[4].substr(0, 7)) length = length * 10 + static_cast<unsigned char>(c) % 10;

    held::RangeAsked r = held::range_asked(range, length);
    if (r.kind == held::RangeAsked::One)
        prop::check(r.first <= r.last && r.last < length, "the range lies within the representation", input);
    held::RangeAsked again = held::range_asked(range + ",", length);
    prop::check(again.kind == r.kind && again.first == r.first && again.last == r.last,
                "an empty list member changes nothing", input);
    std::string unit = range.substr(0, 6);
    for (char& c : unit) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (unit == "bytes=") {
        held::RangeAsked u = held::range_asked("BYTES=" + range.substr(6), length);
        prop::check(u.kind == r.kind && u.first == r.first && u.last == r.last, "the unit compares in any case", input);
    }

    bool strong = held::tag_listed(if_match, etag, true), weak = held::tag_listed(if_match, etag, false);
    prop::check(!strong || weak, "a strong match is a weak one", input);
    if (held::is_entity_tag(etag)) {
        prop::check(held::tag_listed(etag, etag, false), "an entity-tag names itself", input);
        prop::check(held::tag_listed(etag, etag, true) == !etag.starts_with("W/"),
                    "an entity-tag names itself strongly unless weak", input);
    }
    prop::check(held::tag_listed("*", etag, true) == !etag.empty(), "* names any current representation", input);

    for (std::string_view method : {"GET", "HEAD", "PUT", "POST"}) {
        held::Conditions c{method, if_match, "", if_none_match, ""};
        held::Verdict v = held::evaluate(c, etag, "");
        if (method != "GET" && method != "HEAD")
            prop::check(v != held::Verdict::NotModified, "no 304 but for GET and HEAD", input);
        if (!if_match.empty() && !strong) prop::check(v == held::Verdict::Failed, "a failed If-Match is 412", input);
    }
    return 0;
}
