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
    const char* accept;
    const char* chosen;  // from gzip, br, zstd offered in that order
};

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

TEST(AcceptEncoding, CodingChosenAndReferenceAgrees) {
    const std::string_view offered[] = {"gzip", "br", "zstd"};
    const std::vector<std::string> ref_offered = {"gzip", "br", "zstd"};
    for (const Negotiation& n : kNegotiations) {
        EXPECT_EQ(cgi::CHOOSECODING(n.accept, offered), std::string_view(n.chosen)) << "Accept-Encoding: " << n.accept;
        EXPECT_EQ(ref::choose_coding(n.accept, ref_offered), n.chosen) << "reference, Accept-Encoding: " << n.accept;
        auto got = cgi::PARSEACCEPTENCODING(n.accept);
        auto want = ref::accept_encoding(n.accept);
        ASSERT_EQ(got.size(), want.size()) << n.accept;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].coding, want[i].first) << n.accept;
            EXPECT_EQ(got[i].weight, want[i].second) << n.accept;
        }
    }
}

TEST(AcceptEncoding, Weights) {
    const std::pair<const char*, int> cases[] = {
        {"gzip;q=0", 0},       {"gzip;q=0.", 0},   {"gzip;q=0.5", 500}, {"gzip;q=0.05", 50},    {"gzip;q=0.005", 5},
        {"gzip;Q=0.999", 999}, {"gzip;q=1", 1000}, {"gzip;q=1.", 1000}, {"gzip;q=1.000", 1000}, {"gzip", 1000},
    };
    for (const auto& [accept, weight] : cases) {
        auto got = cgi::PARSEACCEPTENCODING(accept);
        ASSERT_EQ(got.size(), 1u) << accept;
        EXPECT_EQ(got[0].weight, weight) << accept;
        EXPECT_EQ(cgi::CODINGWEIGHT(got, "gzip"), weight) << accept;
    }
    EXPECT_EQ(cgi::CODINGWEIGHT({}, "identity"), 1000);
    EXPECT_EQ(cgi::CODINGWEIGHT({}, "gzip"), 0);
}

// ---------------------------------------------------------------------------
// The coded response

const std::string kPage = page_text(5000);

// Answers kPage with COMPRESS (and VALIDATE), after `setup`.
ChildResult compressed(std::vector<std::string> env, std::function<void()> setup = {}, bool validate = false,
                       std::string page = kPage) {
    return respond_held(
        [setup, validate, page] {
            cgi::COMPRESS();
            if (validate) cgi::VALIDATE();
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

TEST(Compress, EachCodingDecodesToThePage) {
    for (const char* coding : {"gzip", "br", "zstd"}) {
        bool linked = false;
        for (std::string_view c : cgi::CODINGS()) linked = linked || c == coding;
        if (!linked) {
            ADD_FAILURE() << coding << " is not linked (its library was missing at build time)";
            continue;
        }
        Answer a = split_answer(compressed({std::string("HTTP_ACCEPT_ENCODING=") + coding}).out);
        ASSERT_TRUE(a.whole) << coding;
        EXPECT_EQ(a.header("Content-Encoding"), coding);
        EXPECT_EQ(a.all("Vary"), std::vector<std::string>{"Accept-Encoding"});
        EXPECT_LT(a.body.size(), kPage.size() / 2) << coding;
        DECODE_OR_SKIP(a, plain);
        EXPECT_EQ(plain, kPage) << coding;
    }
}

struct Uncoded {
    const char* what;
    std::vector<std::string> env;
    std::function<void()> setup;
    std::string page;
    bool body;  // the answer has the page as its body
};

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
        {"HEAD", {"HTTP_ACCEPT_ENCODING=gzip", "REQUEST_METHOD=HEAD"}, {}, kPage, false},
        {"204", {"HTTP_ACCEPT_ENCODING=gzip"}, [] { cgi::SETSTATUS(204); }, "", false},
    };
    for (const Uncoded& c : cases) {
        Answer a = split_answer(compressed(c.env, c.setup, false, c.page).out);
        ASSERT_TRUE(a.whole) << c.what;
        bool own = c.what == std::string("the program's own coding");
        EXPECT_EQ(a.all("Content-Encoding").size(), own ? 1u : 0u) << c.what;
        EXPECT_EQ(a.all("Vary"), std::vector<std::string>{"Accept-Encoding"}) << c.what;
        EXPECT_EQ(a.body, c.body ? c.page : "") << c.what;
    }
}

TEST(Compress, TypesAndSizeTheProgramChooses) {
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
    how.min_size = 100;
    EXPECT_EQ(run(how, "application/wasm", 200).header("Content-Encoding"), "gzip");
    EXPECT_EQ(run(how, "application/octet-stream", 200).header("Content-Encoding"), std::nullopt);
    for (const char* type :
         {"text/plain", "application/json", "application/javascript", "application/xml", "image/svg+xml", "TEXT/CSS"})
        EXPECT_EQ(run({}, type, 2000).header("Content-Encoding"), "gzip") << type;
    EXPECT_EQ(run({}, "text/plain", 1024).header("Content-Encoding"), "gzip");
}

// ---------------------------------------------------------------------------
// ETag and the conditional request

std::string digest_of(const std::string& body) { return cgi::held::digest(body); }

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
    EXPECT_EQ(split_answer(compressed({}).out).header("ETag"), std::nullopt);
}

// What a program compares If-Match with: the tag VALIDATE wrote for the same
// bytes uncoded, and, with "-gz" before its closing quote, the gzip answer's.
TEST(Validate, EtagOfIsTheTagOfTheSameBytes) {
    const std::string tag = cgi::ETAGOF(kPage);
    EXPECT_EQ(split_answer(compressed({}, {}, true).out).header("ETag"), tag);
    EXPECT_EQ(split_answer(compressed({"HTTP_ACCEPT_ENCODING=gzip"}, {}, true).out).header("ETag"),
              tag.substr(0, tag.size() - 1) + "-gz\"");
    EXPECT_NE(cgi::ETAGOF(kPage.substr(1)), tag);
}

struct Conditional {
    const char* what;
    std::vector<std::string> env;
    bool last_modified;  // the program gives Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT
    bool not_modified;
};

std::vector<Conditional> conditionals() {
    const std::string tag = "\"" + digest_of(kPage) + "\"";
    const std::string gz = "\"" + digest_of(kPage) + "-gz\"";
    const std::string other = "\"0123456789abcdef\"";
    const std::string inm = "HTTP_IF_NONE_MATCH=";
    const std::string ims = "HTTP_IF_MODIFIED_SINCE=";
    return {
        {"its tag", {inm + tag}, false, true},
        {"its tag, weak", {inm + "W/" + tag}, false, true},
        {"the gzip tag, asked uncoded", {inm + gz}, false, true},
        {"the uncoded tag, asked in br", {inm + tag, "HTTP_ACCEPT_ENCODING=br"}, false, true},
        {"in a list", {inm + other + ", " + gz}, false, true},
        {"*", {inm + "*"}, false, true},
        {"another tag", {inm + other}, false, false},
        {"HEAD with its tag", {inm + tag, "REQUEST_METHOD=HEAD"}, false, true},
        {"POST with its tag", {inm + tag, "REQUEST_METHOD=POST"}, false, false},
        {"POST with *", {inm + "*", "REQUEST_METHOD=POST"}, false, false},
        {"If-Modified-Since later", {ims + "Mon, 07 Nov 1994 08:49:37 GMT"}, true, true},
        {"If-Modified-Since equal", {ims + "Sun, 06 Nov 1994 08:49:37 GMT"}, true, true},
        {"If-Modified-Since earlier", {ims + "Sun, 06 Nov 1994 08:49:36 GMT"}, true, false},
        {"If-Modified-Since, no Last-Modified", {ims + "Mon, 07 Nov 1994 08:49:37 GMT"}, false, false},
        {"If-Modified-Since in RFC 850 form", {ims + "Sunday, 06-Nov-94 08:49:37 GMT"}, true, true},
        {"If-Modified-Since in RFC 850 form, earlier", {ims + "Sunday, 06-Nov-94 08:49:36 GMT"}, true, false},
        {"If-Modified-Since in asctime form", {ims + "Sun Nov  6 08:49:37 1994"}, true, true},
        {"If-Modified-Since in asctime form, earlier", {ims + "Sun Nov  6 08:49:36 1994"}, true, false},
        {"If-Modified-Since not a date", {ims + "yesterday"}, true, false},
        {"If-Modified-Since with a bad month", {ims + "Mon, 07 Nox 1994 08:49:37 GMT"}, true, false},
        {"If-Modified-Since on a POST", {ims + "Mon, 07 Nov 1994 08:49:37 GMT", "REQUEST_METHOD=POST"}, true, false},
        {"If-None-Match wins over a later If-Modified-Since",
         {inm + other, ims + "Mon, 07 Nov 1994 08:49:37 GMT"},
         true,
         false},
        {"If-None-Match wins over an earlier If-Modified-Since",
         {inm + tag, ims + "Sat, 05 Nov 1994 08:49:37 GMT"},
         true,
         true},
    };
}

TEST(Validate, ConditionalRequests) {
    for (const Conditional& c : conditionals()) {
        bool lm = c.last_modified;
        Answer a = split_answer(compressed(
                                    c.env,
                                    [lm] {
                                        if (lm) cgi::SETHEADER("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
                                    },
                                    true)
                                    .out);
        ASSERT_TRUE(a.whole) << c.what;
        EXPECT_EQ(a.lines[0], c.not_modified ? "Status: 304 Not Modified" : "Status: 200 OK") << c.what;
        if (c.not_modified) {
            EXPECT_EQ(a.body, "") << c.what;
        }
    }
}

TEST(Validate, NotModifiedKeepsTheHeadersButTheContentOnes) {
    const std::string tag = "\"" + digest_of(kPage) + "-gz\"";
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
    want.insert(want.begin(), "Status: 304 Not Modified");
    EXPECT_EQ(nm.lines, want);
    EXPECT_EQ(nm.body, "");
    for (const char* h : {"ETag", "Vary", "Cache-Control", "Expires", "Set-Cookie"}) EXPECT_TRUE(nm.header(h)) << h;
}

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
    EXPECT_EQ(s.lines[0], "Status: 200 OK");
    EXPECT_EQ(s.header("ETag"), std::nullopt);
    EXPECT_EQ(s.body, big);
}

// ---------------------------------------------------------------------------
// Streaming and failures

TEST(Compress, StreamsPastTheHeldSizeAndDecodesWhole) {
    std::string big = page_text(5 * cgi::out::kHoldLimit + 123);
    for (const char* coding : {"gzip", "br", "zstd"}) {
        Answer a = split_answer(compressed({std::string("HTTP_ACCEPT_ENCODING=") + coding}, {}, true, big).out);
        EXPECT_EQ(a.header("Content-Encoding"), coding);
        EXPECT_EQ(a.header("ETag"), std::nullopt);
        DECODE_OR_SKIP(a, plain);
        EXPECT_EQ(plain, big) << coding;
    }
}

TEST(Compress, FailureAfterCodedBytesWentOutDecodesToThemAndThePage) {
    std::string sent = page_text(3000);
    for (const char* coding : {"gzip", "br", "zstd"}) {
        ChildResult r = respond_held(
            [sent] {
                cgi::COMPRESS();
                cgi::SENDSTREAM(sent);
                cgi::SENDFLUSH();
                cgi::RAISE({.GenCode = cgi::kGenArgument, .SubCode = 1, .Description = "Boom", .Operation = "T"});
            },
            {std::string("HTTP_ACCEPT_ENCODING=") + coding});
        Answer a = split_answer(r.out);
        EXPECT_EQ(a.header("Content-Encoding"), coding);
        DECODE_OR_SKIP(a, plain);
        EXPECT_TRUE(plain.starts_with(sent + std::string(kErrorHead))) << coding << ": " << show(plain.substr(0, 200));
        EXPECT_TRUE(plain.ends_with(kFooter)) << coding;
    }
}

TEST(Compress, FailureBeforeAnyByteWentOutIsThePlainErrorPage) {
    ChildResult r = respond_held(
        [] {
            cgi::COMPRESS();
            cgi::VALIDATE();
            cgi::SENDSTREAM(kPage);
            cgi::RAISE({.GenCode = cgi::kGenArgument, .SubCode = 1, .Description = "Boom", .Operation = "T"});
        },
        {"HTTP_ACCEPT_ENCODING=gzip"});
    EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out.substr(0, 200));
    EXPECT_TRUE(r.out.ends_with(kFooter));
}

TEST(Compress, LateSwitchRaises) {
    ChildResult r = respond_held(
        [] {
            cgi::SENDSTREAM("x");
            cgi::COMPRESS();
        },
        {});
    EXPECT_TRUE(r.out.starts_with(kErrorHead) || r.out.find("Status: 500") != std::string::npos) << show(r.out);
}

}  // namespace
