// Accept fields and what they choose (RFC 9110 12.5.1): the weight a field
// gives one media type, the offer a field picks among several, the members
// the parser keeps; and a generator of random fields near the grammar.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The example field of RFC 9110 12.5.1, on one line.
inline constexpr std::string_view kRfcAccept =
    "text/*;q=0.3, text/plain;q=0.7, text/plain;format=flowed, text/plain;format=fixed;q=0.4, */*;q=0.5";
// What Chromium sends for a page.
inline constexpr std::string_view kChromiumAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";

// One weighing: a whole Accept field against a single offer, with the weight expected. The views
// point into string literals, which live as long as the program; a row built from a temporary
// string would dangle.
struct WeightCase {
    // An empty field stands for no field at all. The offer may carry parameters of its own, which
    // ranges in the field can match.
    std::string_view what, field, offer;
    // A weight of 0 covers several outcomes: an explicit q=0, no matching range, and an offer that
    // is no media type. The label in the row tells which one is meant.
    unsigned weight;  // thousandths
};

// A field with nothing well-formed in it counts as no field and gives 1000, so rows about a bad
// member put a good one beside it. In "text/html;q=0.1234, application/json" the second member
// keeps the field valid, and text/html then gets 0 because its own member was dropped. Without
// that neighbour the expected weight would be 1000. The row with a NUL byte gives its length, 28,
// because a view made from the bare literal would end at the NUL.
inline const WeightCase kWeightCases[] = {
    // RFC 9110's table. Its last row, text/html;level=3, reads 0.7, left over
    // from the text/html example of RFC 7231; in this field text/* gives it 0.3.
    {"rfc: parameters match", kRfcAccept, "text/plain;format=flowed", 1000},
    {"rfc: type over type/*", kRfcAccept, "text/plain", 700},
    {"rfc: type/* over */*", kRfcAccept, "text/html", 300},
    {"rfc: */* alone", kRfcAccept, "image/jpeg", 500},
    {"rfc: a parameter over none", kRfcAccept, "text/plain;format=fixed", 400},
    {"rfc: offer parameters no range names", kRfcAccept, "text/html;level=3", 300},
    {"a line break is no white space", "text/plain;q=0.7,\r\n text/plain;format=fixed;q=0.4", "text/plain;format=fixed",
     700},
    // No field, or nothing well-formed in it: every type, weight 1.
    {"no field", "", "text/html", 1000},
    {"only blanks and commas", " \t, ,", "application/json", 1000},
    {"only malformed members", "garbage, text/, */html", "text/html", 1000},
    // q-values: at most three decimals, 0 to 1, "q" in either case.
    {"q=0 refuses", "text/html;q=0", "text/html", 0},
    {"no range matches", "text/html", "application/json", 0},
    {"q three decimals", "text/html;q=0.123", "text/html", 123},
    {"q one decimal", "text/html;q=0.5", "text/html", 500},
    {"q dot alone", "text/html;q=0., application/json", "text/html", 0},
    {"q 1.000", "text/html;q=1.000", "text/html", 1000},
    {"q 1.", "text/html;q=1.;x=y", "text/html", 1000},
    {"Q upper-case", "text/html;Q=0.25", "text/html", 250},
    {"q four decimals: member left out", "text/html;q=0.1234, application/json", "text/html", 0},
    {"q above 1: left out", "text/html;q=1.001, application/json", "text/html", 0},
    {"q 2: left out", "text/html;q=2, application/json", "text/html", 0},
    {"q .5: left out", "text/html;q=.5, application/json", "text/html", 0},
    {"q 01: left out", "text/html;q=01, application/json", "text/html", 0},
    {"q quoted: left out", "text/html;q=\"0.5\", application/json", "text/html", 0},
    {"q empty: left out", "text/html;q=, application/json", "text/html", 0},
    {"q letters: left out", "text/html;q=abc, application/json", "text/html", 0},
    {"q negative: left out", "text/html;q=-0, application/json", "text/html", 0},
    // Specificity: the most specific matching range decides, even against a higher weight.
    {"refusal of a type beats */*", "*/*;q=0.1, text/html;q=0", "text/html", 0},
    {"refusal of a type leaves its siblings", "text/*, text/html;q=0", "text/plain", 1000},
    {"type/* beats */*", "*/*, text/*;q=0.2", "text/csv", 200},
    {"specific type before wildcards in the field", "text/html;q=0.6, text/*;q=0.9, */*", "text/html", 600},
    {"range parameter offer lacks", "text/html;level=1;q=0.2, text/html;q=0.8", "text/html;level=2", 800},
    {"range parameter offer has", "text/html;level=1;q=0.2, text/html;q=0.8", "text/html;level=1", 200},
    {"range parameter alone, offer without", "text/html;charset=utf-8", "text/html", 0},
    {"two parameters beat one", "text/html;a=1;q=0.3, text/html;a=1;b=2;q=0.6", "text/html;a=1;b=2", 600},
    {"two parameters beat one, other order", "text/html;a=1;b=2;q=0.6, text/html;a=1;q=0.3", "text/html;b=2;a=1", 600},
    {"parameters on type/*", "text/*;charset=utf-8;q=0.4, text/*;q=0.9", "text/csv;charset=UTF-8", 400},
    {"parameters on */*", "*/*;charset=latin1;q=0.1, */*", "text/csv;charset=latin1", 100},
    {"first among equals", "text/html;q=0.4, text/html;q=0.9", "text/html", 400},
    {"first among equally specific parameters", "text/html;a=1;q=0.4, text/html;b=2;q=0.9", "text/html;a=1;b=2", 400},
    // Letter case, quoting, white space.
    {"type and subtype in capitals", "TEXT/HTML;q=0.3", "text/Html", 300},
    {"parameter name and value in capitals", "text/html;CHARSET=UTF-8;q=0.3", "text/html;charset=utf-8", 300},
    {"quoted value equals token", "text/html;charset=\"utf-8\";q=0.3", "text/html;charset=utf-8", 300},
    {"quoted pair", "text/html;charset=\"utf\\-8\";q=0.3", "text/html;charset=\"utf-8\"", 300},
    {"values differ", "text/html;charset=utf-8;q=0.3, */*;q=0.1", "text/html;charset=utf-16", 100},
    {"OWS around semicolons, tabs", "\ttext/html \t; \tq=0.5\t", "text/html", 500},
    {"empty parameters", "text/html;;q=0.5;", "text/html", 500},
    {"extension after the weight ignored", "text/html;q=0.5;level=1", "text/html", 500},
    {"second q is an extension", "text/html;q=0.5;q=0.9", "text/html", 500},
    {"comma inside quotes", "text/html;a=\"x,y\";q=0.5, text/plain;q=0.2", "text/html;a=\"x,y\"", 500},
    {"comma inside quotes ends no member", "text/html;a=\"x,y\";q=0.5, text/plain;q=0.2", "text/plain", 200},
    {"unclosed quote runs to the end", "text/plain;q=0.3, text/html;a=\"x, text/plain;q=0.9", "text/plain", 300},
    // Malformed members are left out, the rest still counts.
    {"*/subtype left out", "*/html, text/plain;q=0.5", "text/html", 0},
    {"no subtype", "text/, text/plain;q=0.5", "text/html", 0},
    {"no slash", "text, text/plain;q=0.5", "text/plain", 500},
    {"blank inside the type", "text /html, text/plain;q=0.5", "text/html", 0},
    {"blank around =", "text/html;q = 0.5, text/plain;q=0.5", "text/html", 0},
    {"parameter without value", "text/html;level, text/plain;q=0.5", "text/html", 0},
    {"trailing word", "text/html x, text/plain;q=0.5", "text/html", 0},
    {"NUL byte", std::string_view("text/html\0, text/plain;q=0.5", 28), "text/html", 0},
    {"control inside quotes", "text/html;a=\"\x01\", text/plain;q=0.5", "text/html;a=\"\x01\"", 0},
    {"non-ASCII inside quotes kept", "text/html;a=\"\xc3\xa9\";q=0.7", "text/html;a=\"\xc3\xa9\"", 700},
    {"non-ASCII token left out", "text/ht\xc3\xa9ml, text/plain;q=0.5", "text/ht\xc3\xa9ml", 0},
    // Offers that are no media type never weigh anything.
    {"offer type/*", "", "text/*", 0},
    {"offer */*", "*/*", "*/*", 0},
    {"offer with a weight", "", "text/html;q=1", 0},
    {"offer with blanks around", "", " text/html", 0},
    {"offer without subtype", "", "text", 0},
    {"empty offer", "", "", 0},
    {"offer of two types", "", "text/html,text/plain", 0},
};

// One choice among several offers. Weights are not listed here, only the winner, so a tie shows up
// as the lower index.
struct ChoiceCase {
    std::string_view what, field;
    // The order is the program's preference and part of the test: turning two equally weighted
    // offers round changes which type wins while the index stays 0.
    std::vector<std::string_view> offers;
    int chosen;  // index into offers, -1: none acceptable
};

inline const std::vector<ChoiceCase> kChoiceCases = {
    {"no field: the first offered", "", {"text/html", "application/json"}, 0},
    {"the one asked for", "application/json", {"text/html", "application/json"}, 1},
    {"the higher weight", "text/html;q=0.5, application/json;q=0.6", {"text/html", "application/json"}, 1},
    {"a tie: the program's order", "application/json;q=0.5, text/html;q=0.5", {"text/html", "application/json"}, 0},
    {"a tie, offers turned round", "application/json;q=0.5, text/html;q=0.5", {"application/json", "text/html"}, 0},
    {"a tie through wildcards", "*/*", {"application/json", "text/html"}, 0},
    {"refused", "text/html;q=0", {"text/html"}, -1},
    {"nothing matches", "image/png", {"text/html", "application/json"}, -1},
    {"everything refused", "*/*;q=0", {"text/html", "application/json"}, -1},
    {"refused type, wildcard takes another", "text/html;q=0, */*;q=0.1", {"text/html", "application/json"}, 1},
    {"Chromium prefers HTML", kChromiumAccept, {"application/json", "text/html"}, 1},
    {"Chromium takes JSON through */*", kChromiumAccept, {"application/json", "text/csv"}, 0},
    {"Chromium, XML over JSON", kChromiumAccept, {"application/json", "application/xml"}, 1},
    {"the rfc example", kRfcAccept, {"text/html", "image/jpeg", "text/plain;format=fixed"}, 1},
    {"a malformed offer is passed over", "", {"text/*", "text/html"}, 1},
    {"no offers", "text/html", {}, -1},
    {"malformed field: any type, the first offered", "@@@", {"text/html", "application/json"}, 0},
};

// A member as "type/subtype|params|count|weight".
struct ParseCase {
    std::string_view what, field;
    // Expected members in field order; a dropped member leaves no entry. The params part is the
    // raw text after the subtype, separators and inner blanks included, and stops before the
    // weight: " text/html ; level=1 ; q=0.5 ; ext=x " keeps " ; level=1", count 1, weight 500.
    std::vector<std::string_view> members;
};

// A weight of 0 is a valid member and stays, since it carries a refusal, while q=2 drops its
// member. Semicolons, commas and escaped quotes inside a quoted value split nothing, so that row
// counts 2 parameters. Empty parameters remain in the raw text but not in the count: ";;x=1"
// counts 1.
inline const std::vector<ParseCase> kParseCases = {
    {"one type", "text/html", {"text/html||0|1000"}},
    {"empty field", "", {}},
    {"parameters before and after the weight",
     " text/html ; level=1 ; q=0.5 ; ext=x , */*",
     {"text/html| ; level=1|1|500", "*/*||0|1000"}},
    {"quoted values with separators", "a/b;x=\"q;,\\\"\";y=1", {"a/b|;x=\"q;,\\\"\";y=1|2|1000"}},
    {"malformed members dropped", "a/b, bad, c/d;q=2, e/f;q=0", {"a/b||0|1000", "e/f||0|0"}},
    {"empty parameters not counted", "a/b;;x=1;;q=1;", {"a/b|;;x=1|1|1000"}},
    {"case kept as written", "Text/HTML;Level=A", {"Text/HTML|;Level=A|1|1000"}},
    {"empty members", ",,a/*,,", {"a/*||0|1000"}},
};

// A random field near the grammar: members built from types, parameters and
// weights, good and bad, with white space, quotes and stray bytes put in.
inline std::string random_accept_field(std::mt19937& rng) {
    // Draws one entry, each equally likely; the upper bound is inclusive, hence the minus one, and
    // the list must not be empty. The standard leaves the distribution's algorithm to the library,
    // so a seed repeats a field only with the same toolchain.
    auto pick = [&rng](const auto& list) {
        return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
    };
    // The draw runs from 0 to 99, so chance(20) is true for 20 of 100 values.
    auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    // An entry listed twice is drawn twice as often: "text" comes up 2 times in 8, which lets more
    // members meet the text offers. The empty type and the one with a blank make malformed
    // members.
    static const char* const kTypes[] = {"text", "text", "application", "image", "*", "TEXT", "", "te xt"};
    static const char* const kSubtypes[] = {"html", "plain", "json", "*", "*", "png", "HTML", ""};
    // The entry with an open quote can swallow the commas and members written after it. "level"
    // and "=1" lack a value or a name, and the empty entry yields two semicolons in a row.
    static const char* const kParams[] = {"level=1",       "level=2",   "charset=utf-8", "charset=\"UTF-8\"",
                                          "format=flowed", "a=\"x,y\"", "a=\"q\\\"\"",   "b=2",
                                          "level",         "=1",        "x=\"open",      ""};
    // The first seven are valid weights; the last five break the grammar and should cost the
    // member its place.
    static const char* const kWeights[] = {"q=0",  "q=1",      "q=0.5", "Q=0.25", "q=0.123",   "q=1.000",
                                           "q=0.", "q=0.1234", "q=1.5", "q=.5",   "q=\"0.5\"", "q="};
    // Half the entries are empty, so many separators stand without white space.
    static const char* const kBlanks[] = {"", "", "", " ", "\t", " \t"};
    static const char* const kStray[] = {",", ";", "\"", "\\", "/", "=", "\x01", "\xc3\xa9", "\r\n", "*", " "};
    std::string field;
    // Zero members leave the field empty, which is the case of no field.
    int members = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int m = 0; m < members; ++m) {
        // The first operand is made a std::string because adding two character pointers would not
        // compile.
        if (m > 0) field += std::string(pick(kBlanks)) + "," + pick(kBlanks);
        field += std::string(pick(kTypes)) + "/" + pick(kSubtypes);
        int params = std::uniform_int_distribution<int>(0, 3)(rng);
        bool weighted = false;
        // After the planned parameters, one further round may run, at even odds, if no weight was
        // written yet. That round writes the weight and so ends the loop: with params 2 and no
        // weight in rounds 0 and 1, round 2 adds it.
        for (int k = 0; k < params || (!weighted && chance(50)); ++k) {
            // A planned round turns into the weight one time in five, so parameters can also
            // follow it and act as extensions. Once written, no second weight is drawn.
            bool weight = !weighted && (k >= params || chance(20));
            field += std::string(pick(kBlanks)) + ";" + pick(kBlanks) + (weight ? pick(kWeights) : pick(kParams));
            weighted = weighted || weight;
            if (k > 8) break;
        }
        // Drawn once per member, but the position ranges over the whole field so far, both ends
        // included, so earlier members can be hit too. A stray comma may cut a member in two,
        // leaving a piece without a slash.
        if (chance(10)) field.insert(std::uniform_int_distribution<std::size_t>(0, field.size())(rng), pick(kStray));
    }
    return field;
}

// Offers the random fields are weighed against.
inline const std::vector<std::string_view> kRandomOffers = {"text/html",
                                                            "text/plain",
                                                            "application/json",
                                                            "text/html;level=1",
                                                            "text/html;charset=utf-8",
                                                            "text/plain;format=flowed;charset=\"utf-8\"",
                                                            "image/png",
                                                            "text/*"};

}  // namespace testing_support
