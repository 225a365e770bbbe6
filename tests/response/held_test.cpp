// The held response put to use: Accept-Encoding read as RFC 9110 12.5.3 says
// (held against the reference reading), the coding chosen and its conditions,
// the ETag per coding, every rule of the conditional request, HEAD, 204 and
// 304 without bodies, a response that streams past the held size, and a
// failure after coded bytes went out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "cgi/io/output.h"
#include "cgi/response/validate_internal.h"
#include "support/accept_encoding_reference.h"
#include "support/bytes.h"
#include "support/codings.h"
#include "support/held.h"
#include "support/page.h"

using namespace testing_support;

namespace {

// ---------------------------------------------------------------------------
// Accept-Encoding

struct Negotiation {
    // Passed as it stands to both parsers, so a row can hold malformed text as easily as a clean
    // list.
    const char* accept;
    const char* chosen;  // from gzip, br, zstd offered in that order
};

// Weights are compared per coding, with "*" standing in for the names not listed. In "*;q=0.8,
// gzip;q=0.5" br, zstd and identity weigh 800 and gzip 500; br wins as the first offered coding
// among the heaviest. With all three codings named at 0.5 and "*;q=0.9", only identity is left to
// take the 900, so the page goes uncoded.
const Negotiation kNegotiations[] = {
    {"", "identity"},
    {"gzip", "gzip"},
    {"GZIP", "gzip"},
    {"x-gzip", "gzip"},
    {"gzip, deflate, br, zstd", "gzip"},  // a tie: the program's order
    {"br;q=1, gzip;q=0.9", "br"},         // the client's preference
    {"zstd, gzip;q=0.5, br;q=0.999", "zstd"},
    {"gzip;q=0, br", "br"},  // each coding refused in turn
    {"br;q=0, gzip", "gzip"},
    {"zstd;q=0, br;q=0, gzip;q=0", "identity"},
    {"*", "gzip"},
    {"*;q=0", "identity"},  // everything refused
    {"*;q=0, br", "br"},
    {"br, *;q=0", "br"},
    {"gzip;q=0, *", "br"},
    {"identity;q=0", "identity"},  // nothing else acceptable: sent uncoded
    {"identity;q=0, zstd", "zstd"},
    {"identity, gzip;q=0.5", "identity"},  // identity named and heavier
    {"identity;q=0.5, gzip;q=0.5", "gzip"},
    {"*;q=0.8, gzip;q=0.5", "br"},  // "*" weighs br and identity alike: the coding
    {"identity;q=0.9, *;q=0.8", "identity"},
    {"*;q=0.9, gzip;q=0.5, br;q=0.5, zstd;q=0.5", "identity"},  // "*" names identity too
    {"gzip;q=0.5", "gzip"},                                     // an unnamed identity does not compete
    {"gzip;q=0.001", "gzip"},
    {" gzip ; q=1.000 ,", "gzip"},
    {"gzip;q=1.5", "identity"},  // malformed weights: the member is skipped
    {"gzip;q=0.1234", "identity"},
    {"gzip; q = 0.5", "identity"},
    {"gzip;level=9", "identity"},
    {"gz ip", "identity"},
    {"gzip;q=0.5, gzip;q=0", "gzip"},  // the first member of a name counts
    {",,br,,", "br"},
    {"compress, deflate", "identity"},
};

// Each row goes through two readers: the library and the reference in support. The chosen coding
// is checked against the table for both, then the parsed lists are compared member by member, so a
// parsing difference shows even when both still choose the same coding.
TEST(AcceptEncoding, CodingChosenAndReferenceAgrees) {
    const std::string_view offered[] = {"gzip", "br", "zstd"};
    // The same codings in the same order as above, in the type the reference takes. The two lists
    // must stay alike, since the order settles ties.
    const std::vector<std::string> ref_offered = {"gzip", "br", "zstd"};
    for (const Negotiation& n : kNegotiations) {
        // Wrapped in a string_view so that the characters are compared and not the pointers.
        EXPECT_EQ(cgi::CHOOSECODING(n.accept, offered), std::string_view(n.chosen)) << "Accept-Encoding: " << n.accept;
        EXPECT_EQ(ref::choose_coding(n.accept, ref_offered), n.chosen) << "reference, Accept-Encoding: " << n.accept;
        auto got = cgi::PARSEACCEPTENCODING(n.accept);
        auto want = ref::accept_encoding(n.accept);
        // The loop below indexes want by the size of got, so unequal sizes must stop here.
        // ASSERT_EQ returns from the whole test, which means the rows after a failing one are not
        // run.
        ASSERT_EQ(got.size(), want.size()) << n.accept;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].coding, want[i].first) << n.accept;
            // Both sides give the weight as a whole number of thousandths, so they can be compared
            // exactly, with no floating point.
            EXPECT_EQ(got[i].weight, want[i].second) << n.accept;
        }
    }
}

// Pins the scale of the weights: q times 1000 as an integer. One digit after the point counts
// hundreds, two count tens and three count units, so 0.5 is 500, 0.05 is 50 and 0.005 is 5.
TEST(AcceptEncoding, Weights) {
    // A point with no digits after it is accepted ("0." and "1."), and the parameter name matches
    // in either case ("Q=0.999"). A member without a weight counts as 1000.
    const std::pair<const char*, int> cases[] = {
        {"gzip;q=0", 0},       {"gzip;q=0.", 0},   {"gzip;q=0.5", 500}, {"gzip;q=0.05", 50},    {"gzip;q=0.005", 5},
        {"gzip;Q=0.999", 999}, {"gzip;q=1", 1000}, {"gzip;q=1.", 1000}, {"gzip;q=1.000", 1000}, {"gzip", 1000},
    };
    for (const auto& [accept, weight] : cases) {
        auto got = cgi::PARSEACCEPTENCODING(accept);
        // Must hold before got[0] is read; a skipped member would leave the list empty.
        ASSERT_EQ(got.size(), 1u) << accept;
        EXPECT_EQ(got[0].weight, weight) << accept;
        EXPECT_EQ(cgi::CODINGWEIGHT(got, "gzip"), weight) << accept;
    }
    // With nothing listed, identity is still acceptable at full weight while a real coding weighs
    // 0. This is why an absent or empty header ends in an uncoded answer.
    EXPECT_EQ(cgi::CODINGWEIGHT({}, "identity"), 1000);
    EXPECT_EQ(cgi::CODINGWEIGHT({}, "gzip"), 0);
}

// ---------------------------------------------------------------------------
// The coded response

const std::string kPage = page_text(5000);

// Answers kPage with COMPRESS (and VALIDATE), after `setup`.
ChildResult compressed(std::vector<std::string> env, std::function<void()> setup = {}, bool validate = false,
                       std::string page = kPage) {
    // The closure takes setup and page by value, so it owns what it uses when respond_held runs
    // it.
    return respond_held(
        [setup, validate, page] {
            // The switches come before the first SENDSTREAM, because COMPRESS raises once output
            // has begun.
            cgi::COMPRESS();
            if (validate) cgi::VALIDATE();
            // Runs after the switches and before the page, so a test can still set headers or the
            // status, or call UNCOMPRESSED for this response. An empty std::function tests false
            // and is skipped; calling it would throw.
            if (setup) setup();
            cgi::SENDSTREAM(page);
        },
        std::move(env));
}

// The body decoded as the Content-Encoding says; skips when no decoder.
#define DECODE_OR_SKIP(answer, into)                                                      \
    std::string into;                                                                     \
    {                                                                                     \
        std::string coding = (answer).header("Content-Encoding").value_or("identity");    \
        auto d = decode(coding, (answer).body);                                           \
        if (!d) GTEST_SKIP() << "no decoder of " << coding << " was found at build time"; \
        ASSERT_TRUE(d->ok) << coding << " body does not decode";                          \
        into = d->bytes;                                                                  \
    }

// Asks for one coding at a time and checks the round trip: labelled with the coding, clearly
// smaller, and decoded back to the same bytes.
TEST(Compress, EachCodingDecodesToThePage) {
    for (const char* coding : {"gzip", "br", "zstd"}) {
        bool linked = false;
        // Looks the coding up among those the library reports. One that is not there is recorded
        // as a failure, and the loop goes on to the next.
        for (std::string_view c : cgi::CODINGS()) linked = linked || c == coding;
        if (!linked) {
            ADD_FAILURE() << coding << " is not linked (its library was missing at build time)";
            continue;
        }
        Answer a = split_answer(compressed({std::string("HTTP_ACCEPT_ENCODING=") + coding}).out);
        ASSERT_TRUE(a.whole) << coding;
        EXPECT_EQ(a.header("Content-Encoding"), coding);
        EXPECT_EQ(a.all("Vary"), std::vector<std::string>{"Accept-Encoding"});
        // Half the page is a loose bound. It shows that the bytes were really compressed, without
        // tying the test to the exact output of a library version.
        EXPECT_LT(a.body.size(), kPage.size() / 2) << coding;
        // The checks that need no decoder stand before this line, because the macro returns from
        // the test when it finds none.
        DECODE_OR_SKIP(a, plain);
        EXPECT_EQ(plain, kPage) << coding;
    }
}

// One reason for COMPRESS to leave a response alone, with what the request and the program must do
// to bring it about.
struct Uncoded {
    const char* what;
    std::vector<std::string> env;
    // Run by compressed() after COMPRESS; left empty where the request or the page size alone is
    // the reason.
    std::function<void()> setup;
    std::string page;
    bool body;  // the answer has the page as its body
};

// Vary is expected in every row, even where no coding was applied: once COMPRESS is on, the answer
// depends on Accept-Encoding, and a cache has to know that. The 1023-byte row is one byte under
// the default minimum; 1024 bytes are coded, as TypesAndSizeTheProgramChooses checks.
TEST(Compress, LeftUncodedWithVary) {
    const Uncoded cases[] = {
        {"no Accept-Encoding", {}, {}, kPage, true},
        {"every coding refused", {"HTTP_ACCEPT_ENCODING=gzip;q=0, br;q=0, zstd;q=0"}, {}, kPage, true},
        {"below 1 KiB", {"HTTP_ACCEPT_ENCODING=gzip"}, {}, kPage.substr(0, 1023), true},
        {"a type not compressed",
         {"HTTP_ACCEPT_ENCODING=gzip"},
         [] { cgi::SETCONTENTTYPE("image/png", ""); },
         kPage,
         true},
        {"the program's own coding",
         {"HTTP_ACCEPT_ENCODING=gzip"},
         [] { cgi::SETHEADER("Content-Encoding", "gzip"); },
         kPage,
         true},
        {"no-transform",
         {"HTTP_ACCEPT_ENCODING=gzip"},
         [] { cgi::SETHEADER("Cache-Control", "public, No-Transform"); },
         kPage,
         true},
        {"204", {"HTTP_ACCEPT_ENCODING=gzip"}, [] { cgi::SETSTATUS(204); }, "", false},
    };
    for (const Uncoded& c : cases) {
        Answer a = split_answer(compressed(c.env, c.setup, false, c.page).out);
        ASSERT_TRUE(a.whole) << c.what;
        // In this row the program labels the body itself, so one Content-Encoding line is right
        // and the page must pass through byte for byte. The std::string makes this a comparison of
        // text, not of pointers.
        bool own = c.what == std::string("the program's own coding");
        // Lines are counted, not just looked up, so a second Content-Encoding added beside the
        // program's own would be caught.
        EXPECT_EQ(a.all("Content-Encoding").size(), own ? 1u : 0u) << c.what;
        EXPECT_EQ(a.all("Vary"), std::vector<std::string>{"Accept-Encoding"}) << c.what;
        EXPECT_EQ(a.body, c.body ? c.page : "") << c.what;
    }
}

TEST(Compress, TypesAndSizeTheProgramChooses) {
    // Answers the first size bytes of kPage under the given type, always asking for gzip, so that
    // only the settings and the type decide. substr stops at the end of the page, so size must not
    // exceed its length to mean what it says.
    auto run = [](cgi::Compression how, const char* type, std::size_t size) {
        return split_answer(respond_held(
                                [how, type, size] {
                                    cgi::COMPRESS(how);
                                    cgi::SETCONTENTTYPE(type, "");
                                    cgi::SENDSTREAM(kPage.substr(0, size));
                                },
                                {"HTTP_ACCEPT_ENCODING=gzip"})
                                .out);
    };
    cgi::Compression how;
    how.types = {"application/wasm"};
    // Lowered so that 200 bytes qualify, which the default minimum of 1024 would leave uncoded.
    // The next two checks then differ in the type alone.
    how.min_size = 100;
    EXPECT_EQ(run(how, "application/wasm", 200).header("Content-Encoding"), "gzip");
    EXPECT_EQ(run(how, "application/octet-stream", 200).header("Content-Encoding"), std::nullopt);
    // Run with the default settings, written {}. "TEXT/CSS" shows that the type is matched without
    // regard to case.
    for (const char* type :
         {"text/plain", "application/json", "application/javascript", "application/xml", "image/svg+xml", "TEXT/CSS"})
        EXPECT_EQ(run({}, type, 2000).header("Content-Encoding"), "gzip") << type;
    // The minimum is inclusive: exactly 1024 bytes are coded.
    EXPECT_EQ(run({}, "text/plain", 1024).header("Content-Encoding"), "gzip");
}

// ---------------------------------------------------------------------------
// ETag and the conditional request

std::string digest_of(const std::string& body) { return cgi::held::digest(body); }

// The digest is taken of the page before coding, and the coding is told by a suffix inside the
// quotes. Answers in different codings are different bytes and so need different strong tags.
TEST(Validate, TagPerCoding) {
    const std::string base = digest_of(kPage);
    const std::pair<const char*, std::string> cases[] = {
        {"", "\"" + base + "\""},
        {"HTTP_ACCEPT_ENCODING=gzip", "\"" + base + "-gz\""},
        {"HTTP_ACCEPT_ENCODING=br", "\"" + base + "-br\""},
        {"HTTP_ACCEPT_ENCODING=zstd", "\"" + base + "-zst\""},
    };
    for (const auto& [env, tag] : cases) {
        Answer a = split_answer(compressed({env}, {}, true).out);
        EXPECT_EQ(a.header("ETag"), tag) << env;
    }
    // A different body, a different tag; no tag without VALIDATE.
    EXPECT_NE(digest_of(kPage), digest_of(kPage.substr(1)));
    // validate is left at its default of false here, so COMPRESS alone must not bring a tag.
    EXPECT_EQ(split_answer(compressed({}).out).header("ETag"), std::nullopt);
}

// What a program compares If-Match with: the tag VALIDATE wrote for the same
// bytes uncoded, and, with "-gz" before its closing quote, the gzip answer's.
TEST(Validate, EtagOfIsTheTagOfTheSameBytes) {
    // ETAGOF returns the tag with its quotes, unlike digest_of, which gives the bare digest.
    const std::string tag = cgi::ETAGOF(kPage);
    EXPECT_EQ(split_answer(compressed({}, {}, true).out).header("ETag"), tag);
    // Cuts the closing quote and puts it back after the suffix: a tag of "12ab" becomes "12ab-gz",
    // quotes included.
    EXPECT_EQ(split_answer(compressed({"HTTP_ACCEPT_ENCODING=gzip"}, {}, true).out).header("ETag"),
              tag.substr(0, tag.size() - 1) + "-gz\"");
    EXPECT_NE(cgi::ETAGOF(kPage.substr(1)), tag);
}

// One conditional request for kPage and the status it must end in, answered with COMPRESS and
// VALIDATE both on.
struct Conditional {
    const char* what;
    // CGI variables of the request. A row without REQUEST_METHOD is answered as a GET.
    std::vector<std::string> env;
    bool last_modified;  // the program gives Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT
    int status;          // 200, 304 or 412
};

// RFC 9110 13.2.2's order: If-Match, else If-Unmodified-Since (412); then
// If-None-Match, else If-Modified-Since for GET and HEAD (304; 412 for other
// methods). Every tag compared is the one this answer would carry.
std::vector<Conditional> conditionals() {
    // The tags are computed from kPage and not written out, so the rows stay right when the page
    // text changes.
    const std::string tag = "\"" + digest_of(kPage) + "\"";
    const std::string gz = "\"" + digest_of(kPage) + "-gz\"";
    // Well formed but not the tag of kPage, so a mismatch in these rows comes from the comparison
    // and not from a parse failure.
    const std::string other = "\"0123456789abcdef\"";
    const std::string inm = "HTTP_IF_NONE_MATCH=";
    const std::string ims = "HTTP_IF_MODIFIED_SINCE=";
    const std::string im = "HTTP_IF_MATCH=";
    const std::string ius = "HTTP_IF_UNMODIFIED_SINCE=";
    const std::string post = "REQUEST_METHOD=POST";
    // The date rows sit at the edge of a second: against a Last-Modified of 08:49:37, the same
    // time gives 304 and 08:49:36 gives 200. The "earlier" row in RFC 850 form also fixes the
    // two-digit year: were 94 read as 2094, the date would be later and the answer 304. Values
    // that do not parse as a date, a lower-case one included, leave the condition out, and a tag
    // list missing its last quote matches nothing.
    return {
        {"its tag", {inm + tag}, false, 304},
        {"its tag, weak", {inm + "W/" + tag}, false, 304},
        {"the gzip tag, asked uncoded", {inm + gz}, false, 200},
        {"the uncoded tag, asked in br", {inm + tag, "HTTP_ACCEPT_ENCODING=br"}, false, 200},
        {"the gzip tag, asked in gzip", {inm + gz, "HTTP_ACCEPT_ENCODING=gzip"}, false, 304},
        {"the gzip tag, asked in br", {inm + gz, "HTTP_ACCEPT_ENCODING=br"}, false, 200},
        {"in a list", {inm + other + ", " + tag}, false, 304},
        {"*", {inm + "*"}, false, 304},
        {"another tag", {inm + other}, false, 200},
        {"a malformed list names nothing", {inm + tag.substr(0, tag.size() - 1)}, false, 200},
        {"HEAD with its tag", {inm + tag, "REQUEST_METHOD=HEAD"}, false, 304},
        {"POST with its tag", {inm + tag, post}, false, 412},
        {"POST with *", {inm + "*", post}, false, 412},
        {"POST with another tag", {inm + other, post}, false, 200},
        {"If-Modified-Since later", {ims + "Mon, 07 Nov 1994 08:49:37 GMT"}, true, 304},
        {"If-Modified-Since equal", {ims + "Sun, 06 Nov 1994 08:49:37 GMT"}, true, 304},
        {"If-Modified-Since earlier", {ims + "Sun, 06 Nov 1994 08:49:36 GMT"}, true, 200},
        {"If-Modified-Since, no Last-Modified", {ims + "Mon, 07 Nov 1994 08:49:37 GMT"}, false, 200},
        {"If-Modified-Since in RFC 850 form", {ims + "Sunday, 06-Nov-94 08:49:37 GMT"}, true, 304},
        {"If-Modified-Since in RFC 850 form, earlier", {ims + "Sunday, 06-Nov-94 08:49:36 GMT"}, true, 200},
        {"If-Modified-Since in asctime form", {ims + "Sun Nov  6 08:49:37 1994"}, true, 304},
        {"If-Modified-Since in asctime form, earlier", {ims + "Sun Nov  6 08:49:36 1994"}, true, 200},
        {"If-Modified-Since not a date", {ims + "yesterday"}, true, 200},
        {"If-Modified-Since with a bad month", {ims + "Mon, 07 Nox 1994 08:49:37 GMT"}, true, 200},
        {"If-Modified-Since on a POST", {ims + "Mon, 07 Nov 1994 08:49:37 GMT", post}, true, 200},
        {"If-None-Match wins over a later If-Modified-Since",
         {inm + other, ims + "Mon, 07 Nov 1994 08:49:37 GMT"},
         true,
         200},
        {"If-None-Match wins over an earlier If-Modified-Since",
         {inm + tag, ims + "Sat, 05 Nov 1994 08:49:37 GMT"},
         true,
         304},
        {"If-Match its tag", {im + tag}, false, 200},
        {"If-Match *", {im + "*"}, false, 200},
        {"If-Match in a list", {im + other + ", " + tag}, false, 200},
        {"If-Match another tag", {im + other}, false, 412},
        {"If-Match compares strongly", {im + "W/" + tag}, false, 412},
        {"If-Match the gzip tag, asked uncoded", {im + gz}, false, 412},
        {"If-Match the gzip tag, asked in gzip", {im + gz, "HTTP_ACCEPT_ENCODING=gzip"}, false, 200},
        {"If-Match fails before If-None-Match is read", {im + other, inm + tag}, false, 412},
        {"If-Match holds, If-None-Match names it", {im + tag, inm + tag}, false, 304},
        {"If-Match on HEAD", {im + other, "REQUEST_METHOD=HEAD"}, false, 412},
        {"If-Unmodified-Since equal", {ius + "Sun, 06 Nov 1994 08:49:37 GMT"}, true, 200},
        {"If-Unmodified-Since earlier", {ius + "Sun, 06 Nov 1994 08:49:36 GMT"}, true, 412},
        {"If-Unmodified-Since, no Last-Modified", {ius + "Sun, 06 Nov 1994 08:49:36 GMT"}, false, 200},
        {"If-Unmodified-Since not a date", {ius + "sun, 06 nov 1994 08:49:36 gmt"}, true, 200},
        {"If-Match wins over a failing If-Unmodified-Since",
         {im + tag, ius + "Sun, 06 Nov 1994 08:49:36 GMT"},
         true,
         200},
        {"If-Unmodified-Since fails before If-None-Match is read",
         {ius + "Sun, 06 Nov 1994 08:49:36 GMT", inm + tag},
         true,
         412},
        {"If-Unmodified-Since on a POST", {ius + "Sun, 06 Nov 1994 08:49:36 GMT", post}, true, 412},
    };
}

// Sends each row through the same program and checks the status, the body and the headers that
// depend on the status.
TEST(Validate, ConditionalRequests) {
    for (const Conditional& c : conditionals()) {
        bool lm = c.last_modified;
        Answer a = split_answer(compressed(
                                    c.env,
                                    [lm] {
                                        // Set before the page is sent, since the date conditions
                                        // compare with the Last-Modified of this very response.
                                        if (lm) cgi::SETHEADER("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
                                    },
                                    true)
                                    .out);
        // lines[0] is read next, so an answer that did not split has to stop the test here.
        ASSERT_TRUE(a.whole) << c.what;
        EXPECT_EQ(a.lines[0], "Status: " + std::to_string(c.status) + " " + std::string(cgi::STATUSPHRASE(c.status)))
            << c.what;
        bool head = false;
        // Matches the entry by its exact text, so a new HEAD row must spell it the same way.
        for (const std::string& e : c.env) head = head || e == "REQUEST_METHOD=HEAD";
        // A HEAD answer has no body even at 200, and its Content-Length is that of the GET, so it
        // cannot go through the comparison in the else branch.
        if (c.status != 200 || head) {
            EXPECT_EQ(a.body, "") << c.what;
        } else {
            EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << c.what;
        }
        // A 412 states its empty body with a length of 0. A 304 is not held to that here;
        // NotModifiedKeepsTheHeadersButTheContentOnes checks that its Content- fields are gone.
        if (c.status == 412) {
            EXPECT_EQ(a.header("Content-Length"), "0") << c.what;
        }
        if (c.status == 304) {
            // The 304 carries the tag as its validator and drops Last-Modified, even in the rows
            // where the program set one and the date decided the outcome.
            EXPECT_EQ(a.header("Last-Modified"), std::nullopt) << c.what;
            EXPECT_TRUE(a.header("ETag")) << c.what;
        }
    }
}

// RFC 9110 9.3.2: HEAD answers with every field of its GET, Content-Length
// of the coded body included, and no body.
TEST(Validate, HeadGivesTheFieldsOfItsGet) {
    for (const char* coding : {"identity", "gzip", "br", "zstd"}) {
        std::vector<std::string> env = {std::string("HTTP_ACCEPT_ENCODING=") + coding};
        auto setup = [] { cgi::SETHEADER("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"); };
        Answer get = split_answer(compressed(env, setup, true).out);
        // Added only after the GET was answered, so the two requests differ in the method alone.
        env.push_back("REQUEST_METHOD=HEAD");
        Answer head = split_answer(compressed(env, setup, true).out);
        // Compares the whole header block, order included, so the tag, Vary and length of the
        // coded body must all match those of the GET.
        EXPECT_EQ(head.lines, get.lines) << coding;
        // The length can only be measured on the GET, whose body is there. Together with the
        // comparison above this proves the HEAD's length too.
        EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size())) << coding;
        EXPECT_EQ(head.body, "") << coding;
    }
    // Streamed past the held size: no length, the same coding.
    std::string big = page_text(3 * cgi::out::kHoldLimit);
    Answer get = split_answer(compressed({"HTTP_ACCEPT_ENCODING=gzip"}, {}, true, big).out);
    Answer head = split_answer(compressed({"HTTP_ACCEPT_ENCODING=gzip", "REQUEST_METHOD=HEAD"}, {}, true, big).out);
    // The headers leave before the end of the page is reached, for both methods, so neither answer
    // can state a length or a tag.
    EXPECT_EQ(head.lines, get.lines);
    EXPECT_EQ(head.header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.body, "");
}

// A response left uncoded, COMPRESS on: its tag, no coding, the same Vary.
TEST(Compress, OneResponseLeftUncoded) {
    // UNCOMPRESSED runs as the setup, after COMPRESS and before the first byte, and overrides it
    // although the client accepts gzip.
    Answer a = split_answer(compressed(
                                {"HTTP_ACCEPT_ENCODING=gzip"}, [] { cgi::UNCOMPRESSED(); }, true)
                                .out);
    EXPECT_EQ(a.header("Content-Encoding"), std::nullopt);
    // The plain tag without "-gz", because the tag must name the bytes that were sent and not the
    // coding the client asked for.
    EXPECT_EQ(a.header("ETag"), cgi::ETAGOF(kPage));
    EXPECT_EQ(a.all("Vary"), std::vector<std::string>{"Accept-Encoding"});
    EXPECT_EQ(a.body, kPage);
}

// Builds the expected 304 from the full answer to the same request instead of listing it by hand,
// so each header the program sets is covered.
TEST(Validate, NotModifiedKeepsTheHeadersButTheContentOnes) {
    const std::string tag = "\"" + digest_of(kPage) + "-gz\"";
    // Content-Language is there to be dropped and the others to be kept. Last-Modified is left out
    // on purpose: a 304 drops it as well, and the filter below removes only the Content- and
    // Status lines.
    auto setup = [] {
        cgi::SETHEADER("Cache-Control", "max-age=60");
        cgi::SETHEADER("Expires", "Sun, 06 Nov 2044 08:49:37 GMT");
        cgi::SETHEADER("Content-Language", "es");
        cgi::SETCOOKIE({.name = "s", .value = "1"});
    };
    Answer full = split_answer(compressed({"HTTP_ACCEPT_ENCODING=gzip"}, setup, true).out);
    Answer nm = split_answer(compressed({"HTTP_ACCEPT_ENCODING=gzip", "HTTP_IF_NONE_MATCH=" + tag}, setup, true).out);
    std::vector<std::string> want;
    for (const std::string& l : full.lines)
        if (!l.starts_with("Content-") && !l.starts_with("Status:")) want.push_back(l);
    // The filter took the old status line out; the new one goes first, where the answer has it,
    // because the lines are compared in order.
    want.insert(want.begin(), "Status: 304 Not Modified");
    EXPECT_EQ(nm.lines, want);
    EXPECT_EQ(nm.body, "");
    // The comparison above would also pass if a header were missing from both answers, so the ones
    // that matter are checked by name.
    for (const char* h : {"ETag", "Vary", "Cache-Control", "Expires", "Set-Cookie"}) EXPECT_TRUE(nm.header(h)) << h;
}

// Uses If-None-Match: * because it matches whatever the tag would be. A 304 would follow at once
// if the condition were evaluated for these answers.
TEST(Validate, OnlyA200HeldWhole) {
    // A 404 gets no tag and is answered in full.
    Answer a = split_answer(compressed(
                                {"HTTP_IF_NONE_MATCH=*"}, [] { cgi::SETSTATUS(404); }, true)
                                .out);
    EXPECT_EQ(a.lines[0], "Status: 404 Not Found");
    EXPECT_EQ(a.header("ETag"), std::nullopt);
    EXPECT_EQ(a.body, kPage);
    // A page that streams past the held size gets no tag, and no 304.
    std::string big = page_text(3 * cgi::out::kHoldLimit);
    Answer s = split_answer(compressed({"HTTP_IF_NONE_MATCH=*"}, {}, true, big).out);
    // The status line was sent before the whole page was known, so there is neither a digest to
    // compare nor a way back to 304.
    EXPECT_EQ(s.lines[0], "Status: 200 OK");
    EXPECT_EQ(s.header("ETag"), std::nullopt);
    EXPECT_EQ(s.body, big);
}

// ---------------------------------------------------------------------------
// Streaming and failures

TEST(Compress, StreamsPastTheHeldSizeAndDecodesWhole) {
    // The extra 123 bytes keep the size from being a multiple of the limit, so the last piece is a
    // partial one.
    std::string big = page_text(5 * cgi::out::kHoldLimit + 123);
    for (const char* coding : {"gzip", "br", "zstd"}) {
        Answer a = split_answer(compressed({std::string("HTTP_ACCEPT_ENCODING=") + coding}, {}, true, big).out);
        EXPECT_EQ(a.header("Content-Encoding"), coding);
        // VALIDATE is on, so the missing tag confirms that the page really went past the held
        // size.
        EXPECT_EQ(a.header("ETag"), std::nullopt);
        DECODE_OR_SKIP(a, plain);
        // Equality with the full page shows that the coded stream was also ended properly, not
        // just begun.
        EXPECT_EQ(plain, big) << coding;
    }
}

// Once coded bytes are out, the Content-Encoding header applies to everything that follows, so the
// error page has to go through the same encoder. Decoding must give the sent text, then the error
// page to its footer.
TEST(Compress, FailureAfterCodedBytesWentOutDecodesToThemAndThePage) {
    std::string sent = page_text(3000);
    for (const char* coding : {"gzip", "br", "zstd"}) {
        ChildResult r = respond_held(
            [sent] {
                cgi::COMPRESS();
                cgi::SENDSTREAM(sent);
                // Forces the held bytes and the headers out. Without it the 3000-byte page would
                // still be held when RAISE comes, and the case would be that of the next test.
                cgi::SENDFLUSH();
                cgi::RAISE({.GenCode = cgi::kGenArgument, .SubCode = 1, .Description = "Boom", .Operation = "T"});
            },
            {std::string("HTTP_ACCEPT_ENCODING=") + coding});
        Answer a = split_answer(r.out);
        EXPECT_EQ(a.header("Content-Encoding"), coding);
        DECODE_OR_SKIP(a, plain);
        EXPECT_TRUE(plain.starts_with(sent + std::string(kErrorHead))) << coding << ": " << show(plain.substr(0, 200));
        // The footer is the last thing written, so finding it means that the stream was finished
        // after the failure and not cut off.
        EXPECT_TRUE(plain.ends_with(kFooter)) << coding;
    }
}

TEST(Compress, FailureBeforeAnyByteWentOutIsThePlainErrorPage) {
    ChildResult r = respond_held(
        [] {
            cgi::COMPRESS();
            cgi::VALIDATE();
            // The page fits within the held size, so nothing has left yet and the failure can
            // still discard it together with its coding and tag.
            cgi::SENDSTREAM(kPage);
            cgi::RAISE({.GenCode = cgi::kGenArgument, .SubCode = 1, .Description = "Boom", .Operation = "T"});
        },
        {"HTTP_ACCEPT_ENCODING=gzip"});
    // Reads the raw output without splitting or decoding it: were the error page still gzip, its
    // head could not be found as plain text.
    EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out.substr(0, 200));
    EXPECT_TRUE(r.out.ends_with(kFooter));
}

TEST(Compress, LateSwitchRaises) {
    ChildResult r = respond_held(
        [] {
            // One byte is enough to make the switch late, even though it may still be held.
            cgi::SENDSTREAM("x");
            cgi::COMPRESS();
        },
        {});
    // Either form of failure is accepted: the error page itself or an answer with status 500. What
    // matters is that the call does not pass silently.
    EXPECT_TRUE(r.out.starts_with(kErrorHead) || r.out.find("Status: 500") != std::string::npos) << show(r.out);
}

}  // namespace

namespace {

// PRECONDITIONS before a change: the request ends 412 (304 for a GET the tag
// or date names) before "changed" is written, or goes on.
struct Change {
    const char* what;
    std::vector<std::string> env;
    const char* etag;  // the resource's tag now; empty: it does not exist
    int status;        // 200: the change went on
};

// "*" asks only whether the resource exists: If-Match: * fails on an empty etag and passes on
// "v1", and If-None-Match: * does the reverse. If-Match compares strongly, so W/ on either side
// gives 412, while If-None-Match compares weakly and W/"v1" matches "v1".
TEST(Preconditions, EndTheRequestOrLetItGoOn) {
    // Given as the date of the resource in every row, so the date conditions are always decided
    // against it.
    const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
    const Change cases[] = {
        {"no conditions", {"REQUEST_METHOD=PUT"}, "\"v1\"", 200},
        {"If-Match the tag", {"REQUEST_METHOD=PUT", "HTTP_IF_MATCH=\"v1\""}, "\"v1\"", 200},
        {"If-Match an older tag", {"REQUEST_METHOD=PUT", "HTTP_IF_MATCH=\"v0\""}, "\"v1\"", 412},
        {"If-Match a weak tag", {"REQUEST_METHOD=PUT", "HTTP_IF_MATCH=W/\"v1\""}, "\"v1\"", 412},
        {"If-Match a weak resource tag", {"REQUEST_METHOD=PUT", "HTTP_IF_MATCH=\"v1\""}, "W/\"v1\"", 412},
        {"If-Match * and no resource", {"REQUEST_METHOD=PUT", "HTTP_IF_MATCH=*"}, "", 412},
        {"If-Match * and a resource", {"REQUEST_METHOD=DELETE", "HTTP_IF_MATCH=*"}, "\"v1\"", 200},
        {"If-None-Match * creates", {"REQUEST_METHOD=PUT", "HTTP_IF_NONE_MATCH=*"}, "", 200},
        {"If-None-Match * never overwrites", {"REQUEST_METHOD=PUT", "HTTP_IF_NONE_MATCH=*"}, "\"v1\"", 412},
        {"If-None-Match a weak tag on a POST", {"REQUEST_METHOD=POST", "HTTP_IF_NONE_MATCH=W/\"v1\""}, "\"v1\"", 412},
        {"If-None-Match on a GET", {"HTTP_IF_NONE_MATCH=\"v1\""}, "\"v1\"", 304},
        {"If-Unmodified-Since earlier",
         {"REQUEST_METHOD=PATCH", "HTTP_IF_UNMODIFIED_SINCE=Sat, 05 Nov 1994 08:49:37 GMT"},
         "\"v1\"",
         412},
        {"If-Unmodified-Since equal", {"REQUEST_METHOD=PATCH", "HTTP_IF_UNMODIFIED_SINCE=" + lm}, "\"v1\"", 200},
        {"If-Modified-Since on a PUT is ignored",
         {"REQUEST_METHOD=PUT", "HTTP_IF_MODIFIED_SINCE=Mon, 07 Nov 1994 08:49:37 GMT"},
         "\"v1\"",
         200},
    };
    for (const Change& c : cases) {
        std::string etag = c.etag;
        Answer a = split_answer(respond_held(
                                    [etag, lm] {
                                        // Has to come before the change itself: when a condition
                                        // fails it ends the request here, and the lines below
                                        // never run.
                                        cgi::PRECONDITIONS(etag, lm);
                                        cgi::SETCONTENTTYPE("text/plain");
                                        cgi::SENDSTREAM("changed");
                                    },
                                    c.env)
                                    .out);
        ASSERT_TRUE(a.whole) << c.what;
        EXPECT_EQ(a.lines[0], "Status: " + std::to_string(c.status) + " " + std::string(cgi::STATUSPHRASE(c.status)))
            << c.what;
        // The body is the evidence: "changed" appears only when control came back from
        // PRECONDITIONS.
        EXPECT_EQ(a.body, c.status == 200 ? "changed" : "") << c.what;
        // A refused or unmodified answer names the current tag, exactly as the program gave it, W/
        // included. A resource that does not exist has none to send.
        if (c.status != 200 && !etag.empty()) {
            EXPECT_EQ(a.header("ETag"), etag) << c.what;
        }
    }
}

// The tag must be one quoted entity tag: bare text, a list of two and a space between the quotes
// are each refused, and so is a date that does not parse.
TEST(Preconditions, MalformedTagOrDateRaises) {
    for (auto [etag, date] : {std::pair<const char*, const char*>{"v1", ""},
                              {"\"v1\", \"v2\"", ""},
                              {"\"v 1\"", ""},
                              {"\"v1\"", "yesterday"}}) {
        std::string e = etag, d = date;
        // The request carries no condition at all, so the arguments are checked whether or not
        // they are needed. A program's mistake shows at once and not only when a client sends
        // If-Match.
        ChildResult r = respond_held([e, d] { cgi::PRECONDITIONS(e, d); }, {"REQUEST_METHOD=PUT"});
        EXPECT_TRUE(r.out.starts_with(kErrorHead)) << etag << " " << date;
        // One code covers all four mistakes, bad tag and bad date alike.
        EXPECT_NE(r.out.find("BASE[2121]"), std::string::npos) << etag << " " << date << show(r.out.substr(0, 300));
    }
}

}  // namespace

namespace {

// Ranges of the uncoded bytes: with COMPRESS on, a request with Range is
// answered uncoded, its tag the uncoded one; without Range it is coded and
// still says Accept-Ranges.
TEST(Ranges, TakenFromTheUncodedBytes) {
    // Runs the same program, with all three switches on, for each request, so the answers below
    // differ only through the request headers.
    auto run = [](std::vector<std::string> env) {
        return split_answer(respond_held(
                                [] {
                                    cgi::COMPRESS();
                                    cgi::VALIDATE();
                                    cgi::RANGES();
                                    cgi::SENDSTREAM(kPage);
                                },
                                std::move(env))
                                .out);
    };
    // Both ends of a byte range are included, so 100-199 is 100 bytes starting at offset 100,
    // which is substr(100, 100).
    Answer part = run({"HTTP_ACCEPT_ENCODING=gzip", "HTTP_RANGE=bytes=100-199"});
    EXPECT_EQ(part.lines[0], "Status: 206 Partial Content");
    EXPECT_EQ(part.header("Content-Encoding"), std::nullopt);
    // The total after the slash is the size of the uncoded page, since the offsets count uncoded
    // bytes.
    EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/" + std::to_string(kPage.size()));
    EXPECT_EQ(part.header("ETag"), cgi::ETAGOF(kPage));
    EXPECT_EQ(part.header("Content-Length"), "100");
    EXPECT_EQ(part.body, kPage.substr(100, 100));
    Answer whole = run({"HTTP_ACCEPT_ENCODING=gzip"});
    EXPECT_EQ(whole.lines[0], "Status: 200 OK");
    EXPECT_EQ(whole.header("Content-Encoding"), "gzip");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    // If-Range with the coded answer's tag names another representation.
    Answer other = run({"HTTP_ACCEPT_ENCODING=gzip", "HTTP_RANGE=bytes=0-9", "HTTP_IF_RANGE=" + *whole.header("ETag")});
    // The "-gz" tag differs from the tag of the uncoded page that a Range request is answered
    // with, so the range is dropped and the whole page sent. Joining a part of one to the other
    // would give a corrupt file.
    EXPECT_EQ(other.lines[0], "Status: 200 OK");
    EXPECT_EQ(other.body, kPage);
    // The first byte asked for lies beyond the end of the page, so no part can be sent.
    // Content-Range then has "*" for the range and gives the real size, from which the client can
    // ask again.
    Answer none = run({"HTTP_RANGE=bytes=99999-"});
    EXPECT_EQ(none.lines[0], "Status: 416 Range Not Satisfiable");
    EXPECT_EQ(none.header("Content-Range"), "bytes */" + std::to_string(kPage.size()));
    EXPECT_EQ(none.body, "");
    // Without RANGES nothing says Accept-Ranges, and Range is not read.
    Answer off = split_answer(respond_held(
                                  [] {
                                      cgi::VALIDATE();
                                      cgi::SENDSTREAM(kPage);
                                  },
                                  {"HTTP_RANGE=bytes=0-9"})
                                  .out);
    // VALIDATE alone does not turn ranges on: the same kind of request gets the full 200.
    EXPECT_EQ(off.lines[0], "Status: 200 OK");
    EXPECT_EQ(off.header("Accept-Ranges"), std::nullopt);
    EXPECT_EQ(off.body, kPage);
}

}  // namespace

namespace {

// BREACH: a page holding a secret and echoing the request's text is shorter
// coded when the echo guesses the secret right; left uncoded, the lengths
// are the same.
TEST(Compress, LengthTellsAGuessUnlessUncoded) {
    // Static so that the capture-less closure can read them; length() must set both before it
    // calls respond_held.
    static bool uncoded;
    static std::string guess;
    auto length = [](const char* coding, const std::string& g, bool off) {
        uncoded = off;
        guess = g;
        return split_answer(respond_held(
                                [] {
                                    cgi::COMPRESS();
                                    if (uncoded) cgi::UNCOMPRESSED();
                                    // Gives the answer enough text to be coded, as one under the
                                    // default minimum would go out uncoded and show no difference.
                                    cgi::SENDSTREAM(page_text(2000));
                                    cgi::SENDSTREAM("<input name=\"csrf\" value=\"token=f3a9c1e5b2d4\">");
                                    // With the right guess "token=f3a9c1" repeats 12 characters of
                                    // the field above, while the wrong one repeats only the 6 of
                                    // "token=". The longer match codes shorter.
                                    cgi::SENDSTREAM("<p>You searched for: token=" + guess + "</p>");
                                },
                                {std::string("HTTP_ACCEPT_ENCODING=") + coding})
                                .out)
            .body.size();
    };
    for (const char* coding : {"gzip", "br", "zstd"}) {
        bool linked = false;
        for (std::string_view c : cgi::CODINGS()) linked = linked || c == coding;
        // Passed over quietly here, because EachCodingDecodesToThePage already reports a coding
        // that is not linked.
        if (!linked) continue;
        // Both guesses have six characters, so the plain pages are equally long and any difference
        // comes from the coding alone.
        EXPECT_LT(length(coding, "f3a9c1", false), length(coding, "q8wzxk", false)) << coding;
        // The same two pages with UNCOMPRESSED on: the lengths agree, so the size says nothing
        // about the guess.
        EXPECT_EQ(length(coding, "f3a9c1", true), length(coding, "q8wzxk", true)) << coding;
    }
}

}  // namespace
