// Choosing the answer's type from Accept: the case tables of
// tests/support/accept_cases.h through the library and through the plain
// reference chooser, random fields against the reference, and the request's
// choice read from HTTP_ACCEPT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "cgi/response/negotiate.h"
#include "cgi/startup/run.h"
#include "support/accept_cases.h"
#include "support/accept_reference.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/page.h"

using namespace testing_support;

namespace {

// The lambda given to RUN captures nothing, so the offer reaches it through this variable, set in
// the child just before the call. It is only a view; the string literals it points at live as long
// as the program.
std::string_view g_offer;  // the offer a child's RUN entry passes

// Returns the index of the chosen offer in `offers`, or kNotAcceptable. The span only borrows the
// vector's storage, so the vector must outlive the call, as the braced lists in the tests do.
int choose(std::string_view field, const std::vector<std::string_view>& offers) {
    return cgi::CHOOSETYPE(field, std::span<const std::string_view>(offers.data(), offers.size()));
}

// Flattens a range to "type/subtype|params|count|weight", the form in which the parse table writes
// its members, so that one string comparison covers all five fields.
std::string shown(const cgi::MediaRange& r) {
    return std::string(r.type) + "/" + std::string(r.subtype) + "|" + std::string(r.params) + "|" +
           std::to_string(r.count) + "|" + std::to_string(r.weight);
}

}  // namespace

TEST(Accept, WeighsEachTypeAsTheTableSays) {
    for (const WeightCase& c : kWeightCases) {
        EXPECT_EQ(cgi::ACCEPTWEIGHT(c.field, c.offer), c.weight) << c.what;
        EXPECT_EQ(accept_ref::weight(c.field, c.offer), c.weight) << "reference: " << c.what;
        // The chooser agrees: the offer alone is chosen exactly when it weighs anything.
        EXPECT_EQ(choose(c.field, {c.offer}), c.weight > 0 ? 0 : cgi::kNotAcceptable) << c.what;
    }
}

TEST(Accept, ChoosesAmongOffersAsTheTableSays) {
    for (const ChoiceCase& c : kChoiceCases) {
        EXPECT_EQ(choose(c.field, c.offers), c.chosen) << c.what;
        EXPECT_EQ(accept_ref::choose(c.field, c.offers), c.chosen) << "reference: " << c.what;
    }
}

TEST(Accept, ParsesTheMembersTheTableLists) {
    for (const ParseCase& c : kParseCases) {
        // Both lists become vectors of strings, so a mismatch in number, order or content shows in
        // one comparison.
        std::vector<std::string> got, want(c.members.begin(), c.members.end());
        for (const cgi::MediaRange& r : cgi::PARSEACCEPT(c.field)) got.push_back(shown(r));
        EXPECT_EQ(got, want) << c.what;
        // Only the number of members is compared here, since the reference yields its own Range
        // type; the random test compares the two field by field.
        EXPECT_EQ(accept_ref::parse(c.field).size(), want.size()) << "reference: " << c.what;
    }
}

TEST(Accept, RandomFieldsChooseAsTheReference) {
    // A fixed seed starts the generator in the same state on each run, so a failing field can be
    // met again.
    std::mt19937 rng(19);
    for (int i = 0; i < 10000; ++i) {
        std::string field = random_accept_field(rng);
        // The offers are the fixed ones and the field's own members, so that matches are frequent.
        std::vector<std::string> own;
        for (const cgi::MediaRange& r : cgi::PARSEACCEPT(field))
            own.push_back(std::string(r.type) + "/" + std::string(r.subtype) + std::string(r.params));
        // Views into `own` are taken only once that vector is complete: while it grows its strings
        // may move, and a short string's bytes move with it.
        std::vector<std::string_view> offers = kRandomOffers;
        offers.insert(offers.end(), own.begin(), own.end());
        ASSERT_EQ(choose(field, offers), accept_ref::choose(field, offers)) << show(field);
        for (std::string_view o : offers)
            ASSERT_EQ(cgi::ACCEPTWEIGHT(field, o), accept_ref::weight(field, o)) << show(field) << " offer " << show(o);
        std::vector<accept_ref::Range> want = accept_ref::parse(field);
        std::vector<cgi::MediaRange> got = cgi::PARSEACCEPT(field);
        // The sizes must agree before the loop below indexes both lists, so this stops the test
        // instead of just recording a failure.
        ASSERT_EQ(got.size(), want.size()) << show(field);
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].type, want[k].type) << show(field);
            ASSERT_EQ(got[k].subtype, want[k].subtype) << show(field);
            ASSERT_EQ(got[k].weight, want[k].weight) << show(field);
            // The library keeps a member's parameters as one piece of text plus a count, while the
            // reference keeps a list: the count is held against the list's size, and the text is
            // split by params_of before it is compared.
            ASSERT_EQ(got[k].count, want[k].params.size()) << show(field);
            ASSERT_EQ(accept_ref::params_of(got[k].params), want[k].params) << show(field);
        }
    }
}

TEST(AcceptedType, ReadsHttpAccept) {
    struct Case {
        const char* accept;  // nullptr: unset
        int chosen;
    };
    // The results are positions in the offers text/html (0) and application/json (1). An unset and
    // an empty variable both give the first offer. In the last case text/html has the default
    // weight 1 against 0.9, so 0 is chosen although JSON is named first.
    const Case cases[] = {{nullptr, 0},
                          {"", 0},
                          {"application/json", 1},
                          {"text/csv", cgi::kNotAcceptable},
                          {"application/json;q=0.9, text/html", 0}};
    for (const Case& c : cases) {
        if (c.accept)
            ::setenv("HTTP_ACCEPT", c.accept, 1);
        else
            ::unsetenv("HTTP_ACCEPT");
        EXPECT_EQ(cgi::ACCEPTEDTYPE({"text/html", "application/json"}), c.chosen) << (c.accept ? c.accept : "unset");
    }
    ::unsetenv("HTTP_ACCEPT");
}

TEST(AcceptedType, AnOfferThatIsNoMediaTypeRaises) {
    // Each of these fails to be a plain type/subtype: a wildcard, a missing slash, a weight
    // attached, a leading blank, nothing at all.
    for (std::string_view offer : {"text/*", "*/*", "text", "text/html;q=0.5", " text/html", ""}) {
        ChildPlan plan;
        plan.env = {"HTTP_ACCEPT=text/html"};
        plan.body = [offer] {
            g_offer = offer;
            // The first offer already matches the field, so the expected error shows that a later
            // offer is checked even when an earlier one is acceptable.
            cgi::RUN([] { (void)cgi::ACCEPTEDTYPE({"text/html", g_offer}); });
        };
        ChildResult r = run_child(plan);
        // The default handler reports on standard error and answers the bare 500.
        EXPECT_NE(r.err.find("Argument error ACCEPTEDTYPE BASE[3301]"), std::string::npos) << show(offer) << r.err;
        EXPECT_EQ(r.out, kErrorHead) << show(offer);
    }
}
