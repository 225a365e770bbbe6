// Cross-origin protection (cgi/response/crossorigin.h): the decision against
// the case table written from Go 1.25's CrossOriginProtection
// (tests/support/crossorigin_cases.h), the trusted origins it takes, and
// CROSSORIGIN answering through the harness: 403 for a cross-site POST,
// nothing written for the rest.
#include <gtest/gtest.h>

#include <string>

#include "cgi/cgi.h"
#include "cgi/harness/harness.h"
#include "cgi/response/crossorigin_internal.h"
#include "support/bytes.h"
#include "support/crossorigin_cases.h"
#include "support/page.h"
#include "support/respond.h"

using namespace testing_support;
namespace cc = testing_support::crossorigin_cases;

namespace {

// Turns a verdict into words so that a failed comparison prints text instead of a bare enum value.
// The last branch takes whatever is neither Allowed nor CrossSite, so a verdict added to the enum
// would be reported as the old-browser one until it gets a branch here.
const char* name_of(cgi::crossorigin::Verdict v) {
    return v == cgi::crossorigin::Verdict::Allowed     ? "allowed"
           : v == cgi::crossorigin::Verdict::CrossSite ? "cross-site"
                                                       : "cross-origin, old browser";
}

TEST(CrossOrigin, DecidesAsGoDocumentsIt) {
    for (const cc::Case& c : cc::kCases) {
        // The trusted list stays empty unless the case asks for it, so the same headers can be
        // tried with the origin trusted and not trusted.
        std::vector<std::string_view> trusted;
        if (c.trusted_listed) trusted.push_back(cc::kTrusted);
        auto v = cgi::crossorigin::check(c.method, c.sec_fetch_site, c.origin, c.host, trusted);
        // One side is made a std::string so that the texts are compared; two const char pointers
        // would be compared by address.
        EXPECT_EQ(name_of(v), std::string(name_of(c.verdict)))
            << c.method << " Sec-Fetch-Site=" << c.sec_fetch_site << " Origin=" << c.origin << " Host=" << c.host
            << ": " << c.source;
    }
}

TEST(CrossOrigin, TrustedOriginsAsGoTakesThem) {
    for (const cc::TrustedCase& c : cc::kTrustedOrigins)
        EXPECT_EQ(cgi::crossorigin::valid_trusted(c.origin), c.valid) << c.origin << ": " << c.source;
}

// The text "acted on" is sent after CROSSORIGIN, so its absence from a 403 body shows that the
// entry did not run past the check.
void protected_entry() {
    cgi::CROSSORIGIN({.trusted = {cc::kTrusted}});
    cgi::SETCONTENTTYPE("text/plain");
    cgi::SEND("acted on");
}

cgi::harness::TestResponse post(std::vector<cgi::harness::Field> headers, std::string method = "POST") {
    return cgi::harness::RUNENTRY(protected_entry, {.method = std::move(method), .headers = std::move(headers)});
}

TEST(CrossOrigin, ACrossSitePostIsAnswered403AndNeverActedOn) {
    auto r = post({{"Host", "site.example"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "cross-origin request detected from Sec-Fetch-Site header\n");
    EXPECT_NE(r.log.find("request refused (403 Forbidden)"), std::string::npos) << r.log;
    // With no Sec-Fetch-Site field the decision falls back to comparing Origin with Host, and the
    // refusal has its own wording.
    r = post({{"Host", "site.example"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body,
              "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin "
              "does not match Host\n");
    // Four ways through: a same-origin fetch, an Origin whose host equals Host, a trusted Origin
    // that outweighs "cross-site", and a GET, which passes even when cross-site.
    for (auto ok :
         {post({{"Host", "site.example"}, {"Sec-Fetch-Site", "same-origin"}}),
          post({{"Host", "site.example"}, {"Origin", "https://site.example"}}),
          post({{"Host", "site.example"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", std::string(cc::kTrusted)}}),
          post({{"Host", "site.example"}, {"Sec-Fetch-Site", "cross-site"}}, "GET")}) {
        EXPECT_EQ(ok.status, 200) << ok.raw;
        EXPECT_EQ(ok.body, "acted on\r\n");
        EXPECT_EQ(ok.log, "");
    }
}

TEST(CrossOrigin, AMalformedTrustedOriginRaises) {
    // The slash after the host is what makes this origin malformed: an origin ends at its host or
    // port.
    ChildResult r = respond([] { cgi::CROSSORIGIN({.trusted = {"https://partner.example/"}}); });
    EXPECT_TRUE(r.err.starts_with(raised(cgi::kSubTrustedOrigin, "CROSSORIGIN"))) << show(r.err);
    EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
}

}  // namespace
