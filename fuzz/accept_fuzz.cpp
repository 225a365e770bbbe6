// The Accept parser and chooser against the plain reference
// (tests/support/accept_reference.h): the input up to its first NUL byte is
// the field; every later NUL-separated segment is an offer, and so is each of
// the first eight members the reference parses out of the field (with its
// parameters), so that matches are frequent. (Every member offered back made
// a run quadratic in the field's length: each offer weighs the whole field.) PARSEACCEPT must keep the reference's
// members (type, subtype, parameters, weight) in order, every offer must weigh what the reference weighs, and
// CHOOSETYPE must pick the reference's offer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/response/negotiate.h"
#include "property.h"
#include "support/accept_reference.h"

namespace aref = testing_support::accept_ref;

namespace {
constexpr std::size_t kOfferedBack = 8;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> segments = prop::split_nul(input);
    const std::string& field = segments[0];

    std::vector<aref::Range> want = aref::parse(field);
    std::vector<cgi::MediaRange> got = cgi::PARSEACCEPT(field);
    prop::check(got.size() == want.size(), "PARSEACCEPT keeps another number of members", field);
    std::vector<std::string> offers(segments.begin() + 1, segments.end());
    for (std::size_t k = 0; k < got.size(); ++k) {
        const cgi::MediaRange& g = got[k];
        const aref::Range& w = want[k];
        prop::check(g.type == w.type && g.subtype == w.subtype, "a member's type differs", field);
        prop::check(g.weight == w.weight, "a member's weight differs", field);
        prop::check(g.count == w.params.size() && aref::params_of(g.params) == w.params, "a member's parameters differ",
                    field);
        if (k < kOfferedBack)
            offers.push_back(std::string(g.type) + "/" + std::string(g.subtype) + std::string(g.params));
    }

    std::vector<std::string_view> views(offers.begin(), offers.end());
    for (std::string_view o : views)
        prop::check(cgi::ACCEPTWEIGHT(field, o) == aref::weight(field, o), "ACCEPTWEIGHT differs from the reference",
                    std::string(field) + " | offer " + std::string(o));
    int chosen = cgi::CHOOSETYPE(field, std::span<const std::string_view>(views.data(), views.size()));
    prop::check(chosen == aref::choose(field, views), "CHOOSETYPE differs from the reference", field);
    prop::check(chosen >= cgi::kNotAcceptable && chosen < static_cast<int>(views.size()), "CHOOSETYPE out of range",
                field);
    return 0;
}
