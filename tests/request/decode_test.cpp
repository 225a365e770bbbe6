// Request decoding: the form table, the cookie table, the body read and the
// number and escape rules, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "cgi/builtins/text.h"
#include "cgi/ground/http.h"
#include "cgi/request/decode.h"
#include "cgi/request/decode_internal.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/request.h"

using namespace testing_support;

namespace {

Pairs pairs(std::span<const cgi::Entry> table) {
    Pairs out;
    for (const cgi::Entry& e : table) out.emplace_back(std::string(e.name), std::string(e.value));
    return out;
}

std::string show(std::string_view s) { return testing_support::show(s); }

std::string show(const Pairs& p) {
    std::string s;
    for (const auto& [n, v] : p) s += "'" + testing_support::show(n) + "' -> '" + testing_support::show(v) + "'; ";
    return s.empty() ? "(empty)" : s;
}

Pairs form_of(const std::string& query) {
    Request r("GET", nullptr, query.c_str(), nullptr);
    cgi::INITCGI("x");
    return pairs(cgi::FORMTABLE());
}

Pairs cookies_of(const std::string& cookie) {
    Request r("GET", nullptr, nullptr, cookie.c_str());
    cgi::INITCGI("x");
    return pairs(cgi::COOKIETABLE());
}

struct TableCase {
    const char* input;  // {n} notation
    Pairs expected;     // {n} notation
};

Pairs expand(const Pairs& p) {
    Pairs out;
    for (const auto& [n, v] : p) out.emplace_back(B(n), B(v));
    return out;
}

// Form data in QUERY_STRING. Blanks before "=" or before "&" never shift the
// next pair: it starts right after the separator.
const TableCase kFormCases[] = {
    {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"a=b=c&d=e", {{"a", "b=c"}, {"d", "e"}}},
    {"a =1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"a=1 &b=2", {{"a", "1"}, {"b", "2"}}},
    {"a=1  &b=2", {{"a", "1"}, {"b", "2"}}},
    {"a  =1 &b=2", {{"a", "1"}, {"b", "2"}}},
    {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
    {"a&b=1", {{"a&b", "1"}}},
    {"&a=1", {{"&a", "1"}}},
    {"a=1&b", {{"a", "1"}}},
    {"abc", {}},
    {"", {}},
    {"=1&x=2", {{"", "1"}, {"x", "2"}}},
    {"a=&b=2", {{"a", ""}, {"b", "2"}}},
    {"a= 1&b=2", {{"a", " 1"}, {"b", "2"}}},
    {"a=1 ", {{"a", "1"}}},
    {"a=1   ", {{"a", "1"}}},
    {"a=1{13}{10}", {{"a", "1"}}},
    {"a=1{10}{13}{10}", {{"a", "1"}}},
    {"x+y=1", {{"x y", "1"}}},
    {"a=x+&b=%41%42", {{"a", "x "}, {"b", "AB"}}},
    {"A=1&a=2", {{"A", "1"}}},
    {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}}},
    {"a+=1&a=2", {{"a", "1"}}},                   // decoded name loses its trailing blank
    {"a{9}=1&b=2", {{"a{9}", "1"}, {"b", "2"}}},  // a tab is no blank
    {"%00=%FF&{200}=x", {{"{0}", "{255}"}, {"{200}", "x"}}},
    // Decoding: one pass, a decoded byte is never decoded again.
    {"n=%2541", {{"n", "%41"}}},
    {"n=100%25", {{"n", "100%"}}},
    {"n=%%41", {{"n", "{4}1"}}},
    {"n=abc%", {{"n", "abc{0}"}}},
    {"n=%4", {{"n", "{4}"}}},
    {"n=%G1x", {{"n", "{1}x"}}},
    {"n=%zz", {{"n", "{0}"}}},
    {"n=%4+x", {{"n", "{4}x"}}},
    {"a=%2B", {{"a", "+"}}},
    {"n=%2B%2B", {{"n", "++"}}},
    {"n=%252B", {{"n", "%2B"}}},
};

TEST(FormTable, DecodesEveryCase) {
    for (const TableCase& c : kFormCases) {
        Pairs got = form_of(B(c.input));
        EXPECT_EQ(got, expand(c.expected)) << "form data '" << c.input << "' gave " << show(got);
    }
}

// The cookie text in HTTP_COOKIE: names trimmed on both sides and upper-cased.
const TableCase kCookieCases[] = {
    {"a=1; b=2", {{"A", "1"}, {"B", "2"}}},
    {";a=1; b=2", {{"A", "1"}, {"B", "2"}}},
    {"a=1;b=2", {{"A", "1"}, {"B", "2"}}},
    {"k=v{13}{10}", {{"K", "v"}}},
    {"a=1 ; b=2", {{"A", "1"}, {"B", "2"}}},
    {"X=a=b; Y=c", {{"X", "a=b"}, {"Y", "c"}}},
    {"a=1; b=2; c", {{"A", "1"}, {"B", "2"}}},
    {";;a=1", {{";A", "1"}}},
    {" ;a=1", {{";A", "1"}}},
    {"a=1; A=2", {{"A", "1"}}},
    {"a=%3B; b=+x", {{"A", ";"}, {"B", " x"}}},
    {"{9}{10}{13} a=1", {{"A", "1"}}},
    {"%20a=1", {{"A", "1"}}},
    {"caf{233}=1", {{"CAF{233}", "1"}}},  // only a-z are upper-cased
    {"CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2",
     {{"CONTADOR", "3"}, {"VISTAS", "7"}, {"FENDUR", "hola amigo!"}, {"HPID", "A1B2"}}},
};

TEST(CookieTable, DecodesEveryCase) {
    for (const TableCase& c : kCookieCases) {
        Pairs got = cookies_of(B(c.input));
        EXPECT_EQ(got, expand(c.expected)) << "cookie text '" << c.input << "' gave " << show(got);
    }
}

TEST(CookieTable, FirstByteIsKeptAsScratch) {
    cookies_of(";a=1");
    EXPECT_EQ(cgi::CFIRSTCHAR, ";");
    cookies_of("");
    EXPECT_EQ(cgi::CFIRSTCHAR, "");
}

struct LookupCase {
    const char* key;
    const char* expected;
};

TEST(Lookups, MatchIgnoringCaseAndTrailingBlanksOnly) {
    {
        Request r("GET", nullptr, "A=1&a=2", "a=1; b=2");
        cgi::INITCGI("x");
        const LookupCase form[] = {{"a", "1"}, {"A", "1"}, {"a ", "1"}, {" a", ""}, {"b", ""}};
        for (const LookupCase& c : form) EXPECT_EQ(cgi::GETCGIVALUE(c.key), c.expected) << "'" << c.key << "'";
        const LookupCase cookie[] = {{"b", "2"}, {"B", "2"}, {"b ", "2"}, {" b", ""}, {"c", ""}};
        for (const LookupCase& c : cookie) EXPECT_EQ(cgi::GETCOOKIEVALUE(c.key), c.expected) << "'" << c.key << "'";
    }
}

// Name number i: three lower-case letters, or "k" and the number.
std::string nth_name(int i, bool short_name) {
    if (!short_name) return "k" + std::to_string(i);
    return {static_cast<char>('a' + i / 676), static_cast<char>('a' + i / 26 % 26), static_cast<char>('a' + i % 26)};
}

TEST(Lookups, ManyPairsKeepOrderAndFirstWins) {
    // The index is sized from the text for pairs of eight bytes or more:
    // long pairs fit it from the start, short ones with distinct names make
    // it grow while the table is built.
    struct Shape {
        const char* what;
        bool cookie;
        bool short_names;
        const char* value;  // of each first pair; the repeats say "dup"
    };
    const Shape shapes[] = {
        {"long form pairs", false, false, "value"},
        {"short form pairs", false, true, ""},
        {"short cookie pairs", true, true, ""},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        const std::string sep = shape.cookie ? ";" : "&";
        std::string text;
        for (int i = 0; i < 5000; ++i) text += nth_name(i, shape.short_names) + "=" + shape.value + sep;
        // Every tenth name again, upper-cased: the first pair still wins.
        for (int i = 0; i < 5000; i += 10) text += cgi::UPPER(nth_name(i, shape.short_names)) + "=dup" + sep;
        Request r("GET", nullptr, shape.cookie ? nullptr : text.c_str(), shape.cookie ? text.c_str() : nullptr);
        cgi::INITCGI("x");
        auto table = shape.cookie ? cgi::COOKIETABLE() : cgi::FORMTABLE();
        ASSERT_EQ(table.size(), 5000u);
        auto lookup = [&](const std::string& key) {
            return shape.cookie ? cgi::GETCOOKIEVALUE(key) : cgi::GETCGIVALUE(key);
        };
        for (int i = 0; i < 5000; i += 7) {
            std::string name = nth_name(i, shape.short_names);
            ASSERT_EQ(table[i].name, shape.cookie ? cgi::UPPER(name) : name);
            ASSERT_EQ(table[i].value, shape.value);
            // The table is built: these answers come from the index.
            ASSERT_EQ(lookup(cgi::UPPER(name)), shape.value);
            ASSERT_EQ(lookup(name + "x"), "");
        }
    }
}

TEST(InitCgi, StoresContactAndRebuildsOnEveryCall) {
    {
        Request r("GET", nullptr, "a=1", "c=1");
        cgi::INITCGI("me@example.org");
        EXPECT_EQ(cgi::CONTACTADDRESS(), "me@example.org");
        EXPECT_EQ(cgi::GETCGIVALUE("a"), "1");
    }
    {
        Request r("GET", nullptr, "b=2", nullptr);
        cgi::INITCGI("");
        EXPECT_EQ(cgi::CONTACTADDRESS(), "");  // an empty text counts as given
        EXPECT_EQ(cgi::GETCGIVALUE("a"), "");
        EXPECT_EQ(cgi::GETCGIVALUE("b"), "2");
        EXPECT_EQ(cgi::GETCOOKIEVALUE("c"), "");
    }
    {
        Request r("GET", nullptr, nullptr, nullptr);
        cgi::INITCGI();
        EXPECT_EQ(cgi::CONTACTADDRESS(), CGI_TEST_PLACEHOLDER);
        EXPECT_TRUE(cgi::FORMTABLE().empty());
    }
}

TEST(Environment, NamesMatchIgnoringCaseFirstEntryWins) {
    ChildPlan plan;
    plan.env = {"query_string=a=first", "QUERY_STRING=a=second", "Http_Cookie=x=1"};
    plan.body = [] {
        cgi::INITCGI("x");
        bool ok = cgi::GETCGIVALUE("a") == "first" && cgi::GETCOOKIEVALUE("x") == "1";
        ::_exit(ok ? 0 : 1);
    };
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.exit_code, 0);
}

// POST bodies: read from a real pipe on standard input.
class PostBody : public ::testing::Test {
protected:
    void SetUp() override { saved_stdin_ = ::dup(0); }
    void TearDown() override {
        ::dup2(saved_stdin_, 0);
        ::close(saved_stdin_);
    }

    // Puts a pipe on fd 0 whose writer sends `pieces` with a pause between
    // them, then closes; decodes; returns the form table and what stayed unread.
    Pairs post(const char* method, const char* length, std::vector<std::string> pieces, std::string* unread = nullptr,
               const char* query = nullptr) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        ::dup2(p[0], 0);
        ::close(p[0]);
        std::thread writer([fd = p[1], pieces] {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                (void)!::write(fd, pieces[i].data(), pieces[i].size());
            }
            ::close(fd);
        });
        Request r(method, length, query, nullptr);
        cgi::INITCGI("x");
        writer.join();
        if (unread) {
            char buf[256];
            ssize_t n;
            while ((n = ::read(0, buf, sizeof buf)) > 0) unread->append(buf, static_cast<std::size_t>(n));
        }
        return pairs(cgi::FORMTABLE());
    }

private:
    int saved_stdin_ = -1;
};

struct PostCase {
    const char* method;
    const char* length;  // nullptr: unset
    std::vector<const char*> pieces;
    Pairs expected;
    const char* unread;
};

const PostCase kPostCases[] = {
    {"POST", "7", {"a=1&b=2"}, {{"a", "1"}, {"b", "2"}}, ""},
    {"POSTX", "7", {"a=1&b=2"}, {{"a", "1"}, {"b", "2"}}, ""},
    {"POST", "10", {"a=1&b=2"}, {{"a", "1"}, {"b", "2"}}, ""},
    {"POST", "7.5", {"a=1&b=2"}, {{"a", "1"}, {"b", "2"}}, ""},
    {"POST", "10", {"a=1  "}, {{"a", "1"}}, ""},
    {"POST", "5", {"a=1  "}, {{"a", "1"}}, ""},
    {"POST", "8", {"a=1{13}{10}b=2"}, {{"a", "1{13}{10}b=2"}}, ""},
    {"POST", "6", {"a=1{13}{10}b=2"}, {{"a", "1{13}{10}b"}}, "=2"},
    {"POST", "10", {"a=1{13}{10}b=2"}, {{"a", "1{13}{10}b=2"}}, ""},
    {"POST", "7", {"a=1{26}b=2"}, {{"a", "1{26}b=2"}}, ""},
    {"POST", "9", {"a=1&b=2{13}{10}"}, {{"a", "1"}, {"b", "2"}}, ""},
    {"POST", "7", {"a=1&b=2{13}{10}"}, {{"a", "1"}, {"b", "2"}}, "{13}{10}"},
    {"POST", "3", {"a=1&b=2"}, {{"a", "1"}}, "&b=2"},
    // A body that arrives in several pieces is read whole.
    {"POST", "10", {"a=1{13}", "{10}b=2"}, {{"a", "1{13}{10}b=2"}}, ""},
    {"POST", "11", {"a=1", "&b=", "2&c=3"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
    // The writer closes before the announced length: what came is used.
    {"POST", "100", {"a=1&b=2"}, {{"a", "1"}, {"b", "2"}}, ""},
    {"POST", "10485760", {"a=1&b=2"}, {{"a", "1"}, {"b", "2"}}, ""},  // the body limit itself
    // No length worth reading: standard input stays unread.
    {"POST", nullptr, {"a=1"}, {}, "a=1"},
    {"POST", "abc", {"a=1"}, {}, "a=1"},
    {"POST", "0", {"a=1"}, {}, "a=1"},
    {"POST", "-5", {"a=1"}, {}, "a=1"},
    {"POST", "0.5", {"a=1"}, {}, "a=1"},
    {"POST", "2147483648", {"a=1"}, {}, "a=1"},  // becomes negative as 32 bits
    {"POST", "4294967297", {"a=1"}, {}, "=1"},   // low 32 bits: 1, so 'a' alone
    {"POST", "1e3", {"a=1"}, {}, "=1"},          // 1: the exponent is no number
    {"POST", "1000000000000000000000000000000", {"a=1"}, {}, "a=1"},
    // Not POST: the query string is decoded and standard input is not read.
    {"post", "3", {"a=1"}, {{"q", "1"}}, "a=1"},
    {"GET", "3", {"a=1"}, {{"q", "1"}}, "a=1"},
};

TEST_F(PostBody, ReadsTheAnnouncedBytesWhateverTheyHold) {
    for (const PostCase& c : kPostCases) {
        std::vector<std::string> pieces;
        for (const char* p : c.pieces) pieces.push_back(B(p));
        std::string unread;
        Pairs got = post(c.method, c.length, pieces, &unread, "q=1");
        std::string label = std::string(c.method) + " length " + (c.length ? c.length : "(unset)");
        EXPECT_EQ(got, expand(c.expected)) << label << " gave " << show(got);
        EXPECT_EQ(show(unread), show(B(c.unread))) << label;
    }
}

TEST_F(PostBody, ClosedStandardInputGivesAnEmptyTable) {
    ::close(0);
    Request r("POST", "10", "q=1", nullptr);
    cgi::INITCGI("x");
    EXPECT_TRUE(cgi::FORMTABLE().empty());
}

struct NumberCase {
    const char* text;
    double value;
};

TEST(ContentLength, ReadsSignDigitsAndOnePoint) {
    const NumberCase cases[] = {
        {"12abc", 12},   {" 12", 12},
        {"", 0},         {"-3", -3},
        {"1e3", 1},      {"12.7", 12.7},
        {"- 3", 0},      {"+5", 5},
        {".5", 0.5},     {"1.2.3", 1.2},
        {"\t\r\n 7", 7}, {"--1", 0},
        {"007", 7},      {"2000000000", 2000000000},
    };
    for (const NumberCase& c : cases)
        EXPECT_DOUBLE_EQ(cgi::http::content_length_number(c.text), c.value) << "'" << c.text << "'";
    EXPECT_FALSE(std::signbit(cgi::http::content_length_number("-0")));
    EXPECT_FALSE(std::signbit(cgi::http::content_length_number("-")));
}

TEST(Hex2Dec, SkipsWhatIsNoDigit) {
    const NumberCase cases[] = {
        {"41", 65}, {"ff", 255},  {"FF", 255}, {"4G", 4}, {"G4", 4},   {"zz", 0},
        {"", 0},    {"100", 256}, {"4 ", 4},   {" 4", 4}, {"1x0", 16}, {"ffff", 65535},
    };
    for (const NumberCase& c : cases) EXPECT_DOUBLE_EQ(cgi::HEX2DEC(c.text), c.value) << "'" << c.text << "'";
    // Beyond the range of a double the value overflows, but never to NaN.
    EXPECT_EQ(cgi::HEX2DEC("0" + std::string(300, '1')), HUGE_VAL);
    EXPECT_EQ(cgi::HEX2DEC(std::string(300, '1') + "0"), HUGE_VAL);
}

TEST(Clean, EscapeTakesAtMostTwoFollowingBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"%2541", "%41"}, {"100%25", "100%"}, {"%%41", "{4}1"}, {"abc%", "abc{0}"},
        {"%4", "{4}"},    {"%G1x", "{1}x"},   {"%zz", "{0}"},   {"%4+x", "{4}x"},
        {"%2B", "+"},     {"%2B%2B", "++"},   {"a+b", "a b"},   {"++", "  "},
        {"%", "{0}"},     {"%%", "{0}"},      {"%%%", "{0}"},   {"%e9t%C3%A9", "{233}t{195}{169}"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(show(cgi::CLEAN(B(in))), show(B(out))) << "'" << in << "'";
}

}  // namespace
