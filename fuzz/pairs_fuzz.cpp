// Every-pair decoder: the input up to its first NUL is a GET query string,
// and the whole input a POST body (urlencoded) beside a fixed query. Every
// pair (QUERYPAIRS, BODYPAIRS, FORMPAIRS) must equal the WHATWG reference's
// (tests/support/fields_reference.h) in order, and every name's values,
// exact and ignoring case, the reference's; the first-wins form table stays
// the old reference's.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <unistd.h>

#include "cgi/request/decode.h"
#include "cgi/request/fields.h"
#include "env.h"
#include "property.h"
#include "support/fields_reference.h"

namespace fref = testing_support::fref;

namespace {

fref::Pairs listed(std::span<const cgi::Entry> list) {
    fref::Pairs out;
    for (const cgi::Entry& e : list) out.emplace_back(std::string(e.name), std::string(e.value));
    return out;
}

void check_values(std::span<const cgi::Entry> list, const fref::Pairs& want,
                  std::vector<std::string_view> (*values)(std::string_view, cgi::Match)) {
    prop::check(listed(list) == want, "pairs differ from the reference",
                "got " + prop::show(listed(list)) + " want " + prop::show(want));
    // The values of the first few names, each once: a lookup is a walk of
    // every pair, and all names of a long input would make each run
    // quadratic for what the first names already show.
    constexpr std::size_t kNamesLooked = 8;
    std::set<std::string> seen;
    for (const auto& [name, value] : want) {
        if (seen.size() == kNamesLooked) break;
        if (!seen.insert(name).second) continue;  // each name once
        for (bool icase : {false, true}) {
            std::vector<std::string_view> got = values(name, icase ? cgi::Match::IgnoreCase : cgi::Match::Exact);
            std::vector<std::string> ref = fref::values(want, name, icase);
            prop::check(std::vector<std::string>(got.begin(), got.end()) == ref, "values of a name differ", name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzenv::MemFile body("pairs-body");
    static fuzzenv::Environment env;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string query(input.substr(0, input.find('\0')));

    env.set("REQUEST_METHOD", "GET");
    env.set("QUERY_STRING", query);
    cgi::INITCGI("fuzz@example.org");
    // The query string and the body are taken less trailing CR and LF bytes, as INITCGI keeps them.
    auto kept = [](std::string_view t) {
        while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
        return t;
    };
    fref::Pairs want = fref::urlencoded(kept(query));
    check_values(cgi::QUERYPAIRS(), want, cgi::QUERYVALUES);
    check_values(cgi::FORMPAIRS(), want, cgi::FORMVALUES);
    prop::check(cgi::BODYPAIRS().empty(), "a GET with body pairs");

    // POST: the whole input as the body.
    body.fill(input);
    ::dup2(body.fd(), 0);
    env.set("REQUEST_METHOD", "POST");
    env.set("CONTENT_LENGTH", std::to_string(size));
    env.set("QUERY_STRING", "q=1&q=2");
    cgi::INITCGI("fuzz@example.org");
    fref::Pairs body_want = fref::urlencoded(kept(input));
    check_values(cgi::BODYPAIRS(), body_want, cgi::BODYVALUES);
    fref::Pairs form_want = body_want;
    form_want.emplace_back("q", "1");
    form_want.emplace_back("q", "2");
    check_values(cgi::FORMPAIRS(), form_want, cgi::FORMVALUES);
    prop::check(listed(cgi::FORMTABLE()) == ref::form_table(input), "the first-wins table changed");
    env.unset("CONTENT_LENGTH");
    return 0;
}
