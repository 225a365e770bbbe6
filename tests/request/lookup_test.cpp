// Lookups answer from the raw request text until the table is built, and from
// the table after: both ways must give the same value for every key, and the
// table's own pairs must be what the lookups find.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cgi/request/decode.h"
#include "support/request.h"

using testing_support::Request;

namespace {

// Random text made of the bytes that matter to the splitting and decoding:
// separators, "=", blanks, white space, "%" with hex digits or not, "+", and
// letters of both cases so that names collide ignoring case.
std::string random_text(std::mt19937& rng, std::size_t len) {
    static const char alphabet[] = "aAbBcC=&;;  \t%%%2541fF++zZ=\r\n";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(alphabet[pick(rng)]);
    return s;
}

// Keys to look up: every name of the table, as it is, lower-cased, with a
// trailing blank and with a leading one, plus random short keys.
std::vector<std::string> keys_for(std::span<const cgi::Entry> table, std::mt19937& rng) {
    std::vector<std::string> keys;
    for (const cgi::Entry& e : table) {
        std::string n(e.name);
        keys.push_back(n);
        std::string lower = n;
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        keys.push_back(lower);
        keys.push_back(n + " ");
        keys.push_back(" " + n);
    }
    for (int i = 0; i < 20; ++i) keys.push_back(random_text(rng, i % 4));
    return keys;
}

using Lookup = std::string (*)(std::string_view, cgi::Site);

std::string form_value(std::string_view k, cgi::Site at) { return cgi::GETCGIVALUE(k, at); }
std::string cookie_value(std::string_view k, cgi::Site at) { return cgi::GETCOOKIEVALUE(k, at); }

void check_both_ways(const std::string& text, bool cookie, std::mt19937& rng) {
    Request r("GET", nullptr, cookie ? nullptr : text.c_str(), cookie ? text.c_str() : nullptr);
    Lookup lookup = cookie ? cookie_value : form_value;
    auto table_of = [&] { return cookie ? cgi::COOKIETABLE() : cgi::FORMTABLE(); };

    // First pass: the table is only used to choose keys, in a separate run.
    cgi::INITCGI("x");
    std::span<const cgi::Entry> entries = table_of();
    std::vector<std::string> names;
    for (const cgi::Entry& e : entries) names.emplace_back(e.name);
    std::vector<std::string> values;
    for (const cgi::Entry& e : entries) values.emplace_back(e.value);
    std::vector<std::string> keys = keys_for(entries, rng);
    const std::size_t count = entries.size();

    // Lookups straight after INITCGI, before anything builds the table.
    cgi::INITCGI("x");
    std::vector<std::string> before;
    for (const std::string& k : keys) before.push_back(lookup(k, cgi::Site::current()));
    // Then with the table built.
    ASSERT_EQ(table_of().size(), count) << text;
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(lookup(keys[i], cgi::Site::current()), before[i]) << "key '" << keys[i] << "' of '" << text << "'";
    // Every name of the table finds its own value.
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(before[4 * i], values[i]) << "name '" << names[i] << "' of '" << text << "'";
}

TEST(LazyLookups, SameValuesBeforeAndAfterTheTableIsBuilt) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
        std::string text = random_text(rng, 1 + round % 60);
        check_both_ways(text, round % 2 == 1, rng);
        if (HasFailure()) return;
    }
}

TEST(LazyLookups, LongNamesWithEscapesMatch) {
    // Names longer than any scratch space a lookup keeps on its stack.
    std::string name(1000, 'n');
    std::string text = "x=1&%20" + name + "+%41=found&" + name + "=second";
    Request r("GET", nullptr, text.c_str(), ("; %09" + name + "=c1;" + name + "=c2").c_str());
    cgi::INITCGI("x");
    EXPECT_EQ(cgi::GETCGIVALUE(" " + name + " A"), "found");
    EXPECT_EQ(cgi::GETCGIVALUE(name), "second");
    EXPECT_EQ(cgi::GETCOOKIEVALUE(name), "c1");
}

TEST(LazyLookups, ManyLookupsOnALargeTextKeepAnswering) {
    // Enough lookups that walking the text again would cost more than the
    // table: the answers must not change when the table takes over.
    std::string q;
    for (int i = 0; i < 20000; ++i) q += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
    q += "K5=late";
    Request r("GET", nullptr, q.c_str(), nullptr);
    cgi::INITCGI("x");
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20000; i += 97)
            ASSERT_EQ(cgi::GETCGIVALUE("k" + std::to_string(i)), "v" + std::to_string(i));
        ASSERT_EQ(cgi::GETCGIVALUE("k5"), "v5");
        ASSERT_EQ(cgi::GETCGIVALUE("absent"), "");
    }
    EXPECT_EQ(cgi::FORMTABLE().size(), 20000u);
}

TEST(LazyLookups, NewRequestForgetsTheOldOne) {
    {
        Request r("GET", nullptr, "a=1", "c=1");
        cgi::INITCGI("x");
        ASSERT_EQ(cgi::FORMTABLE().size(), 1u);
        EXPECT_EQ(cgi::GETCGIVALUE("a"), "1");
    }
    Request r("GET", nullptr, "b=2", nullptr);
    cgi::INITCGI("x");
    EXPECT_EQ(cgi::GETCGIVALUE("a"), "");
    EXPECT_EQ(cgi::GETCGIVALUE("b"), "2");
    EXPECT_EQ(cgi::GETCOOKIEVALUE("c"), "");
    EXPECT_TRUE(cgi::COOKIETABLE().empty());
}

}  // namespace

namespace {

TEST(InitCgi, TablesStayAsInitFoundTheRequest) {
    // The environment's own storage, changed in place after INITCGI: a
    // program may do that (putenv hands the process the caller's buffer).
    static char query[] = "QUERY_STRING=a=1&b=2";
    static char cookie[] = "HTTP_COOKIE=c=3; d=4";
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::putenv(query);
    ::putenv(cookie);
    cgi::INITCGI("x");
    std::memcpy(query + 13, "a=9&b=8", 7);
    std::memcpy(cookie + 12, "c=7; d=6", 8);
    // Lookups that walk the text, then the whole table.
    EXPECT_EQ(cgi::GETCGIVALUE("b"), "2");
    EXPECT_EQ(cgi::GETCOOKIEVALUE("c"), "3");
    ASSERT_EQ(cgi::FORMTABLE().size(), 2u);
    EXPECT_EQ(cgi::FORMTABLE()[0].value, "1");
    EXPECT_EQ(cgi::COOKIETABLE()[1].value, "4");
    ::unsetenv("QUERY_STRING");
    ::unsetenv("HTTP_COOKIE");
    ::unsetenv("REQUEST_METHOD");
    EXPECT_EQ(cgi::GETCGIVALUE("a"), "1");
}

}  // namespace
