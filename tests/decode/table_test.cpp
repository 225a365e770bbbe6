// The name index on its own: pairs keep their order, the first pair of a name
// wins, names are equal ignoring ASCII case only, and growing the index loses
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
         {{"b", "1"}, {"A", "2"}, {"a", "3"}, {"B", "4"}, {"", "5"}, {"", "6"}, {"\xe9", "7"}, {"\xc9", "8"},
          {"a ", "9"}, {"[", "10"}, {"{", "11"}, {"x\0y"s, "12"}, {"X\0Y"s, "13"}, {"x", "14"}},
         14);
    EXPECT_EQ(listed(t), (Pairs{{"b", "1"}, {"A", "2"}, {"", "5"}, {"\xe9", "7"}, {"\xc9", "8"}, {"a ", "9"},
                                {"[", "10"}, {"{", "11"}, {"x\0y"s, "12"}, {"x", "14"}}));
    const std::pair<std::string, std::string> finds[] = {
        {"B", "1"}, {"a", "2"}, {"", "5"}, {"\xc9", "8"}, {"A ", "9"}, {"X\0y"s, "12"}, {"X", "14"},
        {"ab", ""}, {"{", "11"}, {"[", "10"}, {"\xe9\xe9", ""}};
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

}  // namespace
