// Cookie decoder and its lookups: the input up to its first NUL byte is the
// cookie header (HTTP_COOKIE); every later NUL-separated segment is a name to
// look up. The cookie table must equal the reference decoder's, hold names
// upper-cased without leading white space or trailing blanks, never two names
// equal, give each name's first value on lookup in any letter case, and hold
// a "+" only where a "%2B" stood. Lookups run both before and after the whole
// table is asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/page.h"
#include "cgi/request/decode.h"
#include "cgi/request/decode_internal.h"
#include "env.h"
#include "property.h"

namespace {

// Lookups of the page's cookies, of the keys (segments after the first) and of
// variants of every name, each against the reference table.
void check_lookups(const ref::Pairs& want, const std::vector<std::string>& segments) {
    for (const page::Row& row : page::kRows)
        prop::check(cgi::GETCOOKIEVALUE(row.cookie) == ref::lookup(want, row.cookie), "lookup of a page cookie",
                    row.cookie);
    for (std::size_t k = 1; k < segments.size(); ++k)
        prop::check(cgi::GETCOOKIEVALUE(segments[k]) == ref::lookup(want, segments[k]), "lookup of an arbitrary key",
                    segments[k]);
    for (const auto& [name, value] : want) {
        std::string lower;
        for (char c : name) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
        prop::check(cgi::GETCOOKIEVALUE(name) == value, "lookup of a cookie name", name);
        prop::check(cgi::GETCOOKIEVALUE(lower + " ") == value, "lookup of a lower-cased cookie name", name);
        std::string tabbed = name + "\t";
        prop::check(cgi::GETCOOKIEVALUE(tabbed) == ref::lookup(want, tabbed), "a trailing tab is part of the key",
                    name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzenv::Environment env;
    static bool ready = [] {
        env.set("REQUEST_METHOD", "GET");
        return true;
    }();
    (void)ready;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> segments = prop::split_nul(input);
    const std::string& header = segments[0];
    env.set("HTTP_COOKIE", header);
    cgi::INITCGI("fuzz@example.org");

    prop::check(cgi::CFIRSTCHAR == ref::strip_line_ends(header).substr(0, 1), "CFIRSTCHAR is not the first byte");
    ref::Pairs want = ref::cookie_table(header);

    // Lookups first: they may be answered from the raw header before any
    // table is built (and build it once they have walked enough of it).
    check_lookups(want, segments);

    ref::Pairs have;
    for (const cgi::Entry& e : cgi::COOKIETABLE()) have.emplace_back(std::string(e.name), std::string(e.value));
    if (have != want)
        prop::fail("cookie table differs from the reference", "got " + prop::show(have) + " want " + prop::show(want));

    std::size_t pluses = 0;
    for (std::size_t i = 0; i < have.size(); ++i) {
        const auto& [name, value] = have[i];
        prop::check(ref::upper(name) == name, "cookie name not upper-cased", name);
        prop::check(ref::ltrim(name) == name, "cookie name starts with white space", name);
        prop::check(ref::rtrim(name) == name, "cookie name ends in a blank", name);
        for (std::size_t j = 0; j < i; ++j) prop::check(have[j].first != name, "two cookie names equal", name);
        pluses += prop::count_byte(name, '+') + prop::count_byte(value, '+');
    }
    prop::check(pluses <= prop::count_plus_escapes(header), "a '+' that no %2B made", header);

    // And again once the whole table exists.
    check_lookups(want, segments);
    prop::check(cgi::FORMTABLE().empty(), "cookies leaked into the form table");
    return 0;
}
