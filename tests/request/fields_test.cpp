// Every pair as sent, the query apart from the body on a POST, cookies as
// sent, headers by name, Content-Type parsed, the CGI variables typed and
// typed values: each case table of tests/support/fields_cases.h against the
// routines, and urlencoded texts against Python's parse_qsl as a child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "cgi/request/decode.h"
#include "cgi/request/decode_internal.h"
#include "cgi/request/fields.h"
#include "cgi/request/fields_internal.h"
#include "cgi/request/variables.h"
#include "support/child.h"
#include "support/fields_cases.h"
#include "support/fields_reference.h"
#include "support/request.h"

using namespace testing_support;

namespace {

// Copies names and values into owned strings, in list order with repeats kept, so that the result
// compares directly with the Pairs of a case table.
Pairs listed(std::span<const cgi::Entry> entries) {
    Pairs out;
    for (const cgi::Entry& e : entries) out.emplace_back(std::string(e.name), std::string(e.value));
    return out;
}

// The lookups hand back views; owned copies let them be compared with the string vectors that the
// reference and the tests build.
std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

// Folds a list into one text, so that a single comparison covers names, values, order and repeats,
// and a mismatch prints both lists in full.
std::string shown(const Pairs& p) {
    std::string s;
    for (const auto& [n, v] : p) s += "[" + show(n) + "]=[" + show(v) + "] ";
    return s;
}

// A request with a body on standard input (a memory file) and the variables given.
class Req : public ::testing::Test {
protected:
    // body() replaces descriptor 0, so a duplicate is kept here for TearDown to put back; without
    // it, later tests in this process would read this test's file.
    void SetUp() override { saved_stdin_ = ::dup(0); }
    void TearDown() override {
        ::dup2(saved_stdin_, 0);
        ::close(saved_stdin_);
        // Names are recorded by set(), so they are cleared even when an ASSERT ends a test early.
        // A name recorded twice is harmless: unsetting an absent variable does nothing.
        for (const std::string& v : extra_) ::unsetenv(v.c_str());
    }
    // Puts the bytes in a memory file and makes it standard input. The write leaves the offset at
    // the end, so it must be rewound before a reader sees anything. The function returns void
    // because the ASSERT macros require it.
    void body(const std::string& b) {
        int fd = ::memfd_create("body", 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        ::lseek(fd, 0, SEEK_SET);
        ::dup2(fd, 0);
        ::close(fd);
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        // A name set twice, as HTTPS is in TypedVariables, is listed twice.
        extra_.push_back(name);
    }

private:
    // -1 until SetUp stores the duplicate; TearDown closes it.
    int saved_stdin_ = -1;
    std::vector<std::string> extra_;
};

// Sends each text by both routes, as a query string and as a body, and expects the same pairs from
// either.
TEST_F(Req, UrlencodedCasesGiveEveryPairInOrder) {
    for (const UrlencodedCase& c : urlencoded_cases()) {
        SCOPED_TRACE(c.label);
        // The table is checked against the reference first, and fatally, so that a wrong row is
        // not mistaken for a fault in the decoder.
        ASSERT_EQ(shown(fref::urlencoded(c.text)), shown(c.pairs)) << "the reference disagrees with the table";
        {  // as a GET's query string (which holds no NUL byte)
            // The query is passed through c_str(), which would end at the first NUL. Texts with a
            // NUL are still covered below, where the body goes by size.
            if (c.text.find('\0') == std::string::npos) {
                Request r("GET", nullptr, c.text.c_str(), nullptr);
                cgi::INITCGI("x");
                EXPECT_EQ(shown(listed(cgi::FORMPAIRS())), shown(c.pairs));
                EXPECT_EQ(shown(listed(cgi::QUERYPAIRS())), shown(c.pairs));
                // With GET the pairs must come from the query and leave the body's list empty.
                EXPECT_TRUE(cgi::BODYPAIRS().empty());
            }
        }
        {  // as a POST body
            body(c.text);
            std::string n = std::to_string(c.text.size());
            Request r("POST", n.c_str(), nullptr, nullptr, "application/x-www-form-urlencoded");
            cgi::INITCGI("x");
            EXPECT_EQ(shown(listed(cgi::BODYPAIRS())), shown(c.pairs));
            // No query is given here, so the form's pairs are exactly the body's.
            EXPECT_EQ(shown(listed(cgi::FORMPAIRS())), shown(c.pairs));
            // A name that occurs twice in the case is looked up twice, and each lookup must give
            // its whole list of values.
            for (const auto& [name, value] : c.pairs) {
                EXPECT_EQ(strings(cgi::FORMVALUES(name)), fref::values(c.pairs, name, false)) << show(name);
                EXPECT_EQ(strings(cgi::FORMVALUES(name, cgi::Match::IgnoreCase)), fref::values(c.pairs, name, true))
                    << show(name);
            }
        }
    }
}

TEST_F(Req, RepeatsSurviveWhileTheFormTableKeepsTheFirst) {
    Request r("GET", nullptr, "topics=news&Topics=sports&topics=tech", nullptr);
    cgi::INITCGI("x");
    EXPECT_EQ(cgi::GETCGIVALUE("topics"), "news");
    // Three pairs make one table entry: "Topics" falls together with "topics", and the first
    // value, "news", stays.
    EXPECT_EQ(cgi::FORMTABLE().size(), 1u);
    EXPECT_EQ(strings(cgi::FORMVALUES("topics")), (std::vector<std::string>{"news", "tech"}));
    // Ignoring case keeps the order as sent, so "sports" comes between the two values of "topics"
    // and not after them.
    EXPECT_EQ(strings(cgi::FORMVALUES("TOPICS", cgi::Match::IgnoreCase)),
              (std::vector<std::string>{"news", "sports", "tech"}));
    EXPECT_TRUE(cgi::FORMVALUES("TOPICS").empty());
    EXPECT_TRUE(cgi::FORMVALUES("absent", cgi::Match::IgnoreCase).empty());
}

// 20000 pairs over 3000 possible names give between six and seven values a name on average, enough
// to exercise growth and long chains of repeats together.
TEST_F(Req, ManyNamesAndRepeatsGrowTheIndexWithoutLosingAValue) {
    // The fixed seed gives the same text on each run, so a failure can be repeated.
    std::mt19937 rng(21);
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        if (i) text += '&';
        // The value is the pair's position, so no two pairs are equal and a lost or swapped one
        // shows in the comparison.
        text += "n" + std::to_string(rng() % 3000) + "=" + std::to_string(i);
    }
    Pairs want = fref::urlencoded(text);
    Request r("GET", nullptr, text.c_str(), nullptr);
    cgi::INITCGI("x");
    ASSERT_EQ(listed(cgi::FORMPAIRS()), want);
    // Every seventh name, 429 lookups, keeps the test short. A name the generator never drew must
    // give an empty list on both sides.
    for (int k = 0; k < 3000; k += 7) {
        std::string name = "n" + std::to_string(k);
        EXPECT_EQ(strings(cgi::FORMVALUES(name)), fref::values(want, name, false)) << name;
    }
}

TEST_F(Req, MultipartRepeatsGiveEveryNamedPart) {
    for (const MultipartRepeatCase& c : multipart_repeat_cases()) {
        SCOPED_TRACE(c.label);
        body(c.body);
        std::string n = std::to_string(c.body.size());
        // The query's q=1 goes along with the multipart body to check that it stays out of
        // BODYPAIRS and still reaches FORMPAIRS.
        Request r("POST", n.c_str(), "q=1", nullptr, c.content_type.c_str());
        cgi::INITCGI("x");
        EXPECT_EQ(shown(listed(cgi::BODYPAIRS())), shown(c.parts));
        for (const auto& [name, value] : c.parts)
            EXPECT_EQ(strings(cgi::BODYVALUES(name)), fref::values(c.parts, name, false)) << name;
        // The expected form is the parts in order, then the query's pair, since the body comes
        // first.
        Pairs form = c.parts;
        form.emplace_back("q", "1");
        EXPECT_EQ(shown(listed(cgi::FORMPAIRS())), shown(form));
    }
}

// The name "a" is on both sides and "b" and "c" on one each, so a pair that strays between the two
// lists changes a result below.
TEST_F(Req, QueryAndBodyApartOnAPost) {
    std::string b = "a=body&b=2&a=again";
    body(b);
    std::string n = std::to_string(b.size());
    Request r("POST", n.c_str(), "a=query&c=3", nullptr, "application/x-www-form-urlencoded");
    cgi::INITCGI("x");
    EXPECT_EQ(listed(cgi::BODYPAIRS()), (Pairs{{"a", "body"}, {"b", "2"}, {"a", "again"}}));
    EXPECT_EQ(listed(cgi::QUERYPAIRS()), (Pairs{{"a", "query"}, {"c", "3"}}));
    // As Go's Form: the body's values first, then the query's.
    EXPECT_EQ(strings(cgi::FORMVALUES("a")), (std::vector<std::string>{"body", "again", "query"}));
    EXPECT_EQ(strings(cgi::QUERYVALUES("c")), (std::vector<std::string>{"3"}));
    EXPECT_TRUE(cgi::BODYVALUES("c").empty());
    EXPECT_EQ(cgi::GETCGIVALUE("c"), "");  // the form table keeps its own rule: the body only
}

TEST_F(Req, ANewRequestForgetsTheLastOnesPairs) {
    {
        Request r("GET", nullptr, "a=1", "k=v");
        cgi::INITCGI("x");
        // Fatal, since the checks after this block prove nothing unless the first request left a
        // pair and a cookie to forget.
        ASSERT_EQ(cgi::FORMPAIRS().size(), 1u);
        ASSERT_EQ(cgi::COOKIES().size(), 1u);
    }
    Request r("GET", nullptr, "b=2&b=3", nullptr);
    cgi::INITCGI("x");
    EXPECT_EQ(listed(cgi::FORMPAIRS()), (Pairs{{"b", "2"}, {"b", "3"}}));
    EXPECT_TRUE(cgi::COOKIES().empty());
    // Forgetting must empty the pairs by itself, without another INITCGI.
    cgi::forget_request();
    EXPECT_TRUE(cgi::FORMPAIRS().empty());
}

TEST_F(Req, CookiesAsSent) {
    for (const CookieCase& c : cookie_cases()) {
        SCOPED_TRACE(c.label);
        Request r("GET", nullptr, nullptr, c.header.c_str());
        cgi::INITCGI("x");
        std::vector<std::vector<std::string>> got;
        // Each cookie is compared as name, raw text and decoded value, so a mistake in decoding is
        // told apart from one in splitting.
        for (const cgi::RequestCookie& k : cgi::COOKIES())
            got.push_back({std::string(k.name), std::string(k.raw), std::string(k.value)});
        EXPECT_EQ(got, c.cookies);
        std::vector<std::vector<std::string>> ref;
        for (const fref::CookieRef& k : fref::cookies(c.header)) ref.push_back({k.name, k.raw, k.value});
        EXPECT_EQ(ref, c.cookies) << "the reference disagrees with the table";
    }
    Request r("GET", nullptr, nullptr, "b64=ab+c/d==");
    cgi::INITCGI("x");
    // Fatal because the next line dereferences the result. The raw value keeps its closing "==",
    // so the split is at the first "=", and "B64" below must not match.
    ASSERT_TRUE(cgi::FINDCOOKIE("b64"));
    EXPECT_EQ(cgi::FINDCOOKIE("b64")->raw, "ab+c/d==");
    EXPECT_FALSE(cgi::FINDCOOKIE("B64"));
    EXPECT_EQ(cgi::GETCOOKIEVALUE("b64"), "ab c/d==");  // the cookie table's own rule
}

// HEADER is called with no INITCGI in the loop, right after a variable is set and again after it
// is removed, so it must follow the environment at each call.
TEST_F(Req, HeadersByName) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fref::header_variable(c.name), c.variable);
        set(c.variable, std::string("value of ") + c.variable);
        EXPECT_EQ(cgi::HEADER(c.name), std::string("value of ") + c.variable);
        ::unsetenv(c.variable);
        EXPECT_EQ(cgi::HEADER(c.name), "");
    }
    EXPECT_EQ(cgi::HEADER(""), "");
}

TEST(MediaType, CasesParseAsRfc9110Says) {
    for (const MediaTypeCase& c : media_type_cases()) {
        SCOPED_TRACE(c.label);
        cgi::MediaType m = cgi::PARSEMEDIATYPE(c.text);
        EXPECT_EQ(m.valid, c.valid);
        EXPECT_EQ(m.essence, c.essence);
        EXPECT_EQ(m.charset, c.charset);
        EXPECT_EQ(m.boundary, c.boundary);
        EXPECT_EQ(shown(Pairs(m.parameters.begin(), m.parameters.end())), shown(c.parameters));
    }
}

TEST_F(Req, TypedVariables) {
    // The table holds methods as plain integers, hence the cast; renumbering cgi::Method means
    // changing the table too.
    for (const MethodCase& c : method_cases())
        EXPECT_EQ(static_cast<int>(cgi::PARSEMETHOD(c.text)), c.method) << c.text;
    set("PATH_INFO", "/a");
    set("SCRIPT_NAME", "/cgi-bin/echo");
    set("REMOTE_ADDR", "127.0.0.1");
    set("REMOTE_PORT", "65535");
    set("SERVER_NAME", "example.org");
    set("SERVER_PORT", "65536");
    set("HTTPS", "ON");
    set("REMOTE_USER", "ana");
    set("AUTH_TYPE", "Basic");
    set("DOCUMENT_ROOT", "/srv");
    set("CONTENT_TYPE", "Text/Plain; charset=UTF-8");
    Request r("PUT", nullptr, "x=%41", nullptr, "Text/Plain; charset=UTF-8");
    cgi::INITCGI("x");
    const cgi::RequestVariables& v = cgi::REQUESTVARIABLES();
    EXPECT_EQ(v.method, cgi::Method::Put);
    EXPECT_EQ(v.method_text, "PUT");
    EXPECT_EQ(v.script_name, "/cgi-bin/echo");
    // The query string stays as sent: "%41" is not turned into "A" here.
    EXPECT_EQ(v.query_string, "x=%41");
    EXPECT_EQ(v.remote_addr, "127.0.0.1");
    // 65535 is the highest port and is kept; 65536, one more, must leave server_port empty.
    EXPECT_EQ(v.remote_port, 65535);
    EXPECT_EQ(v.server_name, "example.org");
    EXPECT_FALSE(v.server_port);  // not a port
    EXPECT_TRUE(v.https);
    // The scheme follows from HTTPS, whose "ON" counts in capitals too.
    EXPECT_EQ(v.scheme, "https");
    EXPECT_EQ(v.remote_user, "ana");
    EXPECT_EQ(v.auth_type, "Basic");
    EXPECT_EQ(v.document_root, "/srv");
    // Type and charset were sent as "Text/Plain" and "UTF-8" and come back in lower case.
    EXPECT_EQ(cgi::CONTENTTYPE().essence, "text/plain");
    EXPECT_EQ(cgi::CONTENTTYPE().charset, "utf-8");
    set("HTTPS", "off");
    set("REQUEST_SCHEME", "HTTP");
    // The variables changed after the first INITCGI, so it must run again before they are looked
    // at; REQUEST_SCHEME's "HTTP" then comes back in lower case.
    cgi::INITCGI("x");
    EXPECT_FALSE(cgi::REQUESTVARIABLES().https);
    EXPECT_EQ(cgi::REQUESTVARIABLES().scheme, "http");
}

TEST_F(Req, PathInfoForms) {
    for (const PathInfoCase& c : path_info_cases()) {
        SCOPED_TRACE(c.text);
        // In a child: the line goes to its standard error, which the test reads.
        ChildPlan plan;
        // The lambda captures the case by reference, which holds because run_child is called
        // within the same iteration. Clearing the environment touches the child's copy alone.
        plan.body = [&] {
            ::clearenv();
            ::setenv("PATH_INFO", c.text, 1);
            ::setenv("REQUEST_METHOD", "GET", 1);
            cgi::INITCGI("x");
            const cgi::RequestVariables& v = cgi::REQUESTVARIABLES();
            bool same =
                v.path_info == c.path && std::vector<std::string>(v.segments.begin(), v.segments.end()) == c.segments;
            // _Exit ends the child without running exit handlers or destructors copied from the
            // test process. Status 3 reports a difference to the parent.
            std::_Exit(same ? 0 : 3);
        };
        ChildResult r = run_child(plan);
        EXPECT_EQ(r.exit_code, 0) << "path or segments differ";
        // Checks both directions: a case marked as logged must name PATH_INFO on standard error,
        // and the others must not.
        EXPECT_EQ(r.err.find("PATH_INFO") != std::string::npos, c.logged) << r.err;
    }
}

TEST(TypedValues, IntegersWithBoundsAndReasons) {
    for (const IntCase& c : int_cases()) {
        SCOPED_TRACE(c.text ? show(*c.text) : "(absent)");
        // Stays empty for an absent value, which is distinct from a value that is present but
        // empty.
        std::optional<std::string_view> t;
        if (c.text) t = *c.text;
        cgi::IntValue v = cgi::PARSEINT(t, c.min, c.max, c.fallback);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(static_cast<int>(v.reason), c.reason);
        // The reference gets the same input and bounds, so a wrong row in the table shows as a
        // disagreement here too.
        auto [rv, rw] = fref::parse_int(c.text, c.min, c.max, c.fallback);
        EXPECT_EQ(rv, c.value) << "the reference disagrees";
        EXPECT_EQ(static_cast<int>(rw), c.reason) << "the reference disagrees";
    }
}

TEST(TypedValues, DecimalsWithBoundsAndReasons) {
    for (const DecimalCase& c : decimal_cases()) {
        SCOPED_TRACE(c.text ? show(*c.text) : "(absent)");
        std::optional<std::string_view> t;
        if (c.text) t = *c.text;
        cgi::DecimalValue v = cgi::PARSEDECIMAL(t, c.min, c.max, c.fallback);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(static_cast<int>(v.reason), c.reason);
        auto [rv, rw] = fref::parse_decimal(c.text, c.min, c.max, c.fallback);
        EXPECT_EQ(rv, c.value) << "the reference disagrees";
        EXPECT_EQ(static_cast<int>(rw), c.reason) << "the reference disagrees";
    }
}

// Minimum 5 with maximum 1 is a mistake of the caller, not of the input, so it must end the
// process and not return the fallback.
TEST(TypedValues, BoundsTheWrongWayRoundRaise) {
    ChildPlan plan;
    plan.body = [] {
        cgi::PARSEINT("1", 5, 1, 0);
        std::_Exit(7);  // not reached: the failure ends the process
    };
    ChildResult r = run_child(plan);
    EXPECT_NE(r.exit_code, 7);
    // Both streams are searched together, so the test does not depend on which one carries the
    // message.
    EXPECT_NE((r.out + r.err).find("Argument error PARSEINT BASE[2201]"), std::string::npos) << r.out << r.err;
}

TEST_F(Req, TypedValuesFromTheForm) {
    Request r("GET", nullptr, "n=42&n=7&x=2.5&big=99&on=&word=abc", nullptr);
    cgi::INITCGI("x");
    cgi::IntValue n = cgi::INTVALUE("n", 0, 100, 1);
    EXPECT_EQ(n.value, 42);  // the first value
    EXPECT_EQ(n.reason, cgi::Reason::Given);
    // 99 is a valid number beyond the maximum of 10, so the reason is AboveMax and not NotANumber.
    EXPECT_EQ(cgi::INTVALUE("big", 0, 10, 5).reason, cgi::Reason::AboveMax);
    // Names match exactly: "N" does not find "n" and counts as absent.
    EXPECT_EQ(cgi::INTVALUE("N", 0, 100, 1).reason, cgi::Reason::Absent);
    EXPECT_EQ(cgi::INTVALUE("word", 0, 100, 1).reason, cgi::Reason::NotANumber);
    EXPECT_EQ(cgi::DECIMALVALUE("x", 0, 10, 1).value, 2.5);
    // "on=" has an empty value, yet the box is checked: being sent is what counts.
    EXPECT_TRUE(cgi::CHECKBOX("on").value);
    EXPECT_FALSE(cgi::CHECKBOX("off").value);
    EXPECT_EQ(cgi::CHECKBOX("off").reason, cgi::Reason::Absent);
}

// Python's parse_qsl(keep_blank_values=True, encoding='latin-1') over the
// same texts, each given and answered in hexadecimal, one per line.
const char kPythonQsl[] = R"(
import sys, urllib.parse
for line in sys.stdin:
    text = bytes.fromhex(line.strip()).decode('latin-1')
    pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, encoding='latin-1')
    print(' '.join(n.encode('latin-1').hex() + ':' + v.encode('latin-1').hex() for n, v in pairs))
)";

// Two digits a byte, high half first, so "=" (0x3d) gives "3d". The loop variable must be
// unsigned: where char is signed, byte 0xe9 would be negative and index outside the digits.
std::string to_hex(std::string_view s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

TEST(PythonReference, ParseQslAgreesOnEveryCaseAndOnRandomTexts) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    std::vector<std::string> texts;
    for (const UrlencodedCase& c : urlencoded_cases()) texts.push_back(c.text);
    std::mt19937 rng(2021);
    // ";" left out: Pythons before 3.10 split on it, the WHATWG parser does not.
    static const char alphabet[] = "aAb=&&%%2b+41fF  \xe9\x01z";
    for (int i = 0; i < 500; ++i) {
        std::string t;
        // Lengths run from 0 to 39, so empty texts occur as well.
        std::size_t len = rng() % 40;
        // The "- 1" leaves out the literal's closing NUL. Characters listed twice, such as "&" and
        // "%", are drawn twice as often, which makes separators and broken escapes common.
        for (std::size_t k = 0; k < len; ++k) t.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        texts.push_back(t);
    }
    ChildPlan plan;
    plan.argv = {"/usr/bin/python3", "-c", kPythonQsl};
    plan.env = {"PYTHONIOENCODING=ascii"};
    std::string in;
    // Hexadecimal keeps each text on one line whatever bytes it holds, so answers match texts by
    // position.
    for (const std::string& t : texts) in += to_hex(t) + "\n";
    plan.stdin_pieces = {in};
    ChildResult r = run_child(plan);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = fref::split(r.out, '\n');
    // Each answer ends with a line end, so splitting leaves one empty piece after the last: two
    // texts give three pieces.
    ASSERT_EQ(lines.size(), texts.size() + 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        cgi::Table t;
        // Decodes straight into a fresh table, with no request or environment involved.
        cgi::decode_urlencoded(t, texts[i]);
        std::string got;
        // Builds the same form the Python script prints, name:value joined by spaces. Even an
        // empty pair adds ":", so got is empty only before the first one.
        for (const cgi::Entry& e : t.list()) got += (got.empty() ? "" : " ") + to_hex(e.name) + ":" + to_hex(e.value);
        EXPECT_EQ(got, lines[i]) << show(texts[i]);
    }
}

}  // namespace
