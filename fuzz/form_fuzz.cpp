// Form decoder: the input is form data, once as a GET query string (up to its
// first NUL byte, which an environment string cannot hold) and once as a whole
// POST body read from standard input. Each decoded form table must equal the
// reference decoder's, hold no two names equal once upper-cased, give every
// name's first value on lookup, and hold a "+" only where a "%2B" stood.
// The segments after the first NUL byte are also looked up as names. Lookups
// run both before and after the whole table is asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unistd.h>

#include "cgi/request/decode.h"
#include "env.h"
#include "property.h"

namespace {

// Lookups of `keys` and of variants of every name, each against the
// reference table.
void check_lookups(const ref::Pairs& want, const std::vector<std::string>& keys) {
    for (const std::string& k : keys)
        prop::check(cgi::GETCGIVALUE(k) == ref::lookup(want, k), "lookup of an arbitrary key", k);
    for (const auto& [name, value] : want) {
        // Every name finds its own (first) value, whatever its letter case and
        // with blanks after it; a leading blank is part of the key.
        prop::check(cgi::GETCGIVALUE(name) == value, "lookup of a decoded name", name);
        prop::check(cgi::GETCGIVALUE(ref::upper(name) + "  ") == value, "lookup of an upper-cased name", name);
        std::string spaced = " " + name;
        prop::check(cgi::GETCGIVALUE(spaced) == ref::lookup(want, spaced), "lookup with a leading blank", name);
    }
}

void check_table(std::string_view raw, const std::vector<std::string>& keys) {
    ref::Pairs want = ref::form_table(raw);
    // Lookups first: they may be answered from the raw text before any table
    // is built (and build it once they have walked enough of it).
    check_lookups(want, keys);

    std::span<const cgi::Entry> got = cgi::FORMTABLE();
    ref::Pairs have;
    for (const cgi::Entry& e : got) have.emplace_back(std::string(e.name), std::string(e.value));
    if (have != want)
        prop::fail("form table differs from the reference", "got " + prop::show(have) + " want " + prop::show(want));

    std::size_t pluses = 0;
    for (std::size_t i = 0; i < have.size(); ++i) {
        const auto& [name, value] = have[i];
        prop::check(ref::rtrim(name) == name, "form name ends in a blank", name);
        for (std::size_t j = 0; j < i; ++j)
            prop::check(!ref::same_upper(have[j].first, name), "two names equal once upper-cased", name);
        pluses += prop::count_byte(name, '+') + prop::count_byte(value, '+');
    }
    prop::check(pluses <= prop::count_plus_escapes(raw), "a '+' that no %2B made", raw);
    // And again once the whole table exists.
    check_lookups(want, keys);
    prop::check(cgi::GETCOOKIEVALUE("a").empty() && cgi::COOKIETABLE().empty(),
                "form data leaked into the cookie table");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzenv::MemFile body("form-body");
    static fuzzenv::Environment env;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> segments = prop::split_nul(input);
    std::vector<std::string> keys(segments.begin() + 1, segments.end());

    // GET: the query string.
    env.set("REQUEST_METHOD", "GET");
    env.set("QUERY_STRING", segments[0]);
    cgi::INITCGI("fuzz@example.org");
    check_table(segments[0], keys);

    // POST: the whole input as the body, NUL bytes included; the query string
    // must be ignored.
    body.fill(input);
    ::dup2(body.fd(), 0);  // shares the offset that fill() rewound
    env.set("REQUEST_METHOD", "POST");
    env.set("CONTENT_LENGTH", std::to_string(size));
    env.set("QUERY_STRING", "ignored=1");
    cgi::INITCGI("fuzz@example.org");
    check_table(input, keys);
    env.unset("CONTENT_LENGTH");
    return 0;
}
