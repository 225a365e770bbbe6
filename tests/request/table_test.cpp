// The name index on its own: pairs keep their order, the first pair of a name
// wins, names are equal ignoring ASCII case only, and growing the index loses
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cgi/request/decode.h"
#include "cgi/request/table.h"
#include "support/bytes.h"

using testing_support::Pairs;
using namespace std::string_literals;

namespace {

// A table filled with `pairs` the way decoding fills it.
void fill(cgi::Table& t, const Pairs& pairs, std::size_t max_pairs) {
    std::size_t raw = 0;
    for (const auto& [n, v] : pairs) raw += n.size() + v.size();
    t.prepare(raw, max_pairs);
    for (const auto& [n, v] : pairs) {
        char* at = t.fill();
        std::memcpy(at, n.data(), n.size());
        std::memcpy(at + n.size(), v.data(), v.size());
        t.add(n.size(), v.size());
    }
    t.finish();
}

Pairs listed(const cgi::Table& t) {
    Pairs out;
    for (const cgi::Entry& e : t.list()) out.emplace_back(std::string(e.name), std::string(e.value));
    return out;
}

TEST(Table, KeepsOrderFirstOfANameWinsCaseIgnoredForAsciiOnly) {
    cgi::Table t;
    fill(t,
         {{"b", "1"},
          {"A", "2"},
          {"a", "3"},
          {"B", "4"},
          {"", "5"},
          {"", "6"},
          {"\xe9", "7"},
          {"\xc9", "8"},
          {"a ", "9"},
          {"[", "10"},
          {"{", "11"},
          {"x\0y"s, "12"},
          {"X\0Y"s, "13"},
          {"x", "14"}},
         14);
    EXPECT_EQ(listed(t), (Pairs{{"b", "1"},
                                {"A", "2"},
                                {"", "5"},
                                {"\xe9", "7"},
                                {"\xc9", "8"},
                                {"a ", "9"},
                                {"[", "10"},
                                {"{", "11"},
                                {"x\0y"s, "12"},
                                {"x", "14"}}));
    const std::pair<std::string, std::string> finds[] = {{"B", "1"},  {"a", "2"},      {"", "5"},       {"\xc9", "8"},
                                                         {"A ", "9"}, {"X\0y"s, "12"}, {"X", "14"},     {"ab", ""},
                                                         {"{", "11"}, {"[", "10"},     {"\xe9\xe9", ""}};
    for (const auto& [key, value] : finds) EXPECT_EQ(t.find(key), value) << "'" << testing_support::show(key) << "'";
}

TEST(Table, GrowsPastItsFirstSizeWithoutLosingAName) {
    // Sized for two pairs, given thousands: the index doubles many times over,
    // with repeats of every name (in another case) among them.
    Pairs in, want;
    for (int i = 0; i < 5000; ++i) {
        std::string name = "name" + std::to_string(i);
        in.emplace_back(name, "v" + std::to_string(i));
        want.emplace_back(name, "v" + std::to_string(i));
        if (i % 3 == 0) in.emplace_back("NAME" + std::to_string(i / 2), "late");
    }
    cgi::Table t;
    fill(t, in, 2);
    EXPECT_EQ(listed(t), want);
    for (int i = 0; i < 5000; i += 7) EXPECT_EQ(t.find("NaMe" + std::to_string(i)), "v" + std::to_string(i));
    EXPECT_EQ(t.find("name5000"), "");
}

TEST(Table, ClearForgetsEverything) {
    cgi::Table t;
    EXPECT_EQ(t.find("a"), "");
    fill(t, {{"a", "1"}}, 1);
    EXPECT_EQ(t.find("A"), "1");
    t.clear();
    EXPECT_TRUE(t.list().empty());
    EXPECT_EQ(t.find("a"), "");
    fill(t, {{"b", "2"}}, 1);
    EXPECT_EQ(listed(t), (Pairs{{"b", "2"}}));
}

// Every value of `key` in order, exactly or ignoring case.
std::vector<std::string> values(const cgi::Table& t, std::string_view key, bool ignore_case) {
    std::vector<std::string> out;
    t.each_value(key, ignore_case, [&](std::string_view v) { out.emplace_back(v); });
    return out;
}

TEST(Table, KeepAllHoldsEveryPairAndChainsANamesValues) {
    // Views into a text the test keeps, as a multipart body's parts are.
    const std::string text = "aAbB";
    const Pairs in = {{"a", "1"}, {"A", "2"}, {"b", "3"}, {"a", "4"}, {"", "5"}, {"", "6"}, {"B", "7"}};
    cgi::Table t;
    t.prepare(0, 0, cgi::Table::Keep::All);
    for (const auto& [n, v] : in) t.add_view(n, v);
    t.finish();
    EXPECT_EQ(listed(t), in);
    EXPECT_EQ(values(t, "a", false), (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(values(t, "A", true), (std::vector<std::string>{"1", "2", "4"}));
    EXPECT_EQ(values(t, "", false), (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(values(t, "c", true), std::vector<std::string>{});
    EXPECT_EQ(t.find("b"), "3");  // the first of a name
}

TEST(Table, KeepAllGrowsOnNamesWithAnyNumberOfRepeats) {
    // Many repeats of few names, then many names: the index is sized by the
    // names, the chains hold the repeats, and growing keeps both.
    Pairs in;
    for (int i = 0; i < 3000; ++i) in.emplace_back(i % 2 ? "r" : "R", std::to_string(i));
    for (int i = 0; i < 3000; ++i) in.emplace_back("n" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 3000; i += 3) in.emplace_back("N" + std::to_string(i), "again");
    cgi::Table t;
    std::size_t raw = 0;
    for (const auto& [n, v] : in) raw += n.size() + v.size();
    t.prepare(raw, 2, cgi::Table::Keep::All);
    for (const auto& [n, v] : in) {
        char* at = t.fill();
        std::memcpy(at, n.data(), n.size());
        std::memcpy(at + n.size(), v.data(), v.size());
        t.add(n.size(), v.size());
    }
    t.finish();
    EXPECT_EQ(listed(t), in);
    EXPECT_EQ(values(t, "r", false).size(), 1500u);
    EXPECT_EQ(values(t, "R", true).size(), 3000u);
    for (int i = 0; i < 3000; i += 7) {
        std::vector<std::string> want{std::to_string(i)};
        if (i % 3 == 0) want.push_back("again");
        EXPECT_EQ(values(t, "n" + std::to_string(i), true), want) << i;
        EXPECT_EQ(values(t, "n" + std::to_string(i), false), std::vector<std::string>{std::to_string(i)}) << i;
    }
}

TEST(Table, TheSeedIsDrawnAnewForEachRequest) {
    // The hash of one name under two seeds: equal only by a 2^-64 chance.
    std::uint64_t before = cgi::Table::hash_upper("topics");
    cgi::Table::reseed();
    std::uint64_t after = cgi::Table::hash_upper("topics");
    EXPECT_NE(after, before);
    cgi::INITCGI("x");  // each request, in a FastCGI process too, draws its own
    EXPECT_NE(cgi::Table::hash_upper("topics"), after);
    EXPECT_EQ(cgi::Table::hash_upper("topics"), cgi::Table::hash_upper("TOPICS"));
}

}  // namespace
