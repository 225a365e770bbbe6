// HTTP's small grammar rules (cgi/ground/http.h): each case table of
// tests/support/http_cases.h against its routine; the byte tables and the
// word-at-a-time decoding against plain rules, at every byte and every place
// in a word; and the parsers built on the rules where they read one text
// differently.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cgi/ground/http.h"
#include "cgi/request/acceptencoding.h"
#include "cgi/request/variables.h"
#include "cgi/response/negotiate.h"
#include "support/accept_reference.h"
#include "support/bytes.h"
#include "support/fields_reference.h"
#include "support/http_cases.h"
#include "support/reference.h"

using namespace testing_support;
namespace http = cgi::http;

namespace {

TEST(Http, ByteTablesFollowTheirRules) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i) {
        const auto c = static_cast<unsigned char>(i);
        const char ch = static_cast<char>(c);
        EXPECT_EQ(http::is_tchar(c), fref::tchar(ch)) << i;
        EXPECT_EQ(http::hex_value(c), fref::hex(ch)) << i;
        EXPECT_EQ(http::is_ows(ch), accept_ref::is_ows(ch)) << i;
        EXPECT_EQ(http::is_field_byte(c), field_byte(c)) << i;
        EXPECT_EQ(std::string(1, http::lower(ch)), fref::lower(std::string(1, ch))) << i;
    }
}

TEST(Http, TokensEndAtTheFirstOtherByte) {
    for (const TokenCase& k : kTokenCases) {
        const std::string s = B(k.text);
        EXPECT_EQ(http::token_end(s, 0), k.end) << k.what;
        // The empty text needs its own condition: its end, 0, equals its size, yet it is no token.
        EXPECT_EQ(http::is_token(s), !s.empty() && k.end == s.size()) << k.what;
        // From a later place, and from the end.
        EXPECT_EQ(http::token_end("(" + s, 1), k.end + 1) << k.what;
        EXPECT_EQ(http::token_end(s, s.size()), s.size()) << k.what;
    }
}

TEST(Http, OwsIsBlankAndTabOnly) {
    for (const OwsCase& k : kOwsCases) {
        const std::string s = B(k.text);
        EXPECT_EQ(http::trim_ows(s), B(k.trimmed)) << show(s);
        EXPECT_EQ(http::skip_ows(s, 0), k.skipped) << show(s);
    }
}

TEST(Http, CaseIsIgnoredForAsciiLettersOnly) {
    for (const CaseCase& k : kCaseCases) {
        EXPECT_EQ(http::equal_ci(B(k.a), B(k.b)), k.equal) << show(B(k.a)) << " " << show(B(k.b));
        EXPECT_EQ(http::equal_ci(B(k.b), B(k.a)), k.equal) << show(B(k.a)) << " " << show(B(k.b));
    }
    // Every pair of bytes, against lower-casing both.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            // One-byte strings cover all 65536 pairs. Among them are '@' (0x40) and '`' (0x60),
            // which differ by the same 0x20 as 'A' and 'a', so a comparison that just masks that
            // bit fails here. ASSERT stops at the first bad pair instead of printing thousands.
            const std::string x(1, static_cast<char>(a)), y(1, static_cast<char>(b));
            ASSERT_EQ(http::equal_ci(x, y), fref::lower(x) == fref::lower(y)) << a << " " << b;
        }
    // The X already in the string must survive in upper case: append_lower may change what it
    // adds, not what was there. The braces lie just past 'z' and must come through as they are.
    std::string out = "X";
    http::append_lower(out, "Content-TYPE{}");
    EXPECT_EQ(out, "Xcontent-type{}");
    EXPECT_EQ(http::lowered("GZip"), "gzip");
}

TEST(Http, QuotedStringsEndAtAnUnescapedQuote) {
    for (const QuotedCase& k : kQuotedCases) {
        const std::string s = B(k.text);
        const std::size_t end = http::quoted_end(s, 0);
        EXPECT_EQ(end, k.end == kNone ? std::string_view::npos : k.end) << k.what;
        // From a later place: the end moves with it.
        EXPECT_EQ(http::quoted_end("ab" + s, 2), k.end == kNone ? std::string_view::npos : k.end + 2) << k.what;
        // Without a closing quote there is no piece to unquote, and substr(0, npos) would hand
        // over the whole text.
        if (end == std::string_view::npos) continue;
        std::string out = "kept:";
        http::append_unquoted(out, std::string_view(s).substr(0, end));
        EXPECT_EQ(out, "kept:" + B(k.unquoted)) << k.what;
    }
}

TEST(Http, FindUnquotedSkipsQuotedStrings) {
    for (const FindCase& k : kFindCases)
        EXPECT_EQ(http::find_unquoted(k.text, k.from, k.c), k.at) << k.text << " from " << k.from;
}

// Turns a whole parameter walk into one comparable text. A parameter a with value 1, then an empty
// step, then the end gives "[a=1];"; a malformed step adds "!". Two broken walks, one that stops
// in a wrong place and one that does not finish, come back with a message in parentheses after the
// steps so far.
std::string walk(std::string_view s) {
    std::string steps;
    std::size_t i = 0;
    http::Parameter p;
    // Allows one call more than the text has bytes: if each step before the end uses up at least
    // one byte, n bytes give at most n steps and then End. An empty text gets a single call, which
    // must be End. A step that leaves i where it was runs out of calls instead of hanging the
    // test.
    for (int guard = 0; guard <= static_cast<int>(s.size()); ++guard) {
        switch (http::next_parameter(s, i, p)) {
            case http::Step::End:
                return steps;
            case http::Step::Empty:
                steps += ";";
                break;
            case http::Step::Malformed:
                steps += "!";
                break;
            case http::Step::Parameter:
                steps += "[" + std::string(p.name) + "=" + std::string(p.value) + "]";
                break;
        }
        // After any step but End, i must rest on a semicolon or at the end of the text; otherwise
        // the next call would start in the middle of a parameter.
        if (i < s.size() && s[i] != ';') return steps + " (the walk stopped off a semicolon)";
    }
    return steps + " (the walk did not end)";
}

TEST(Http, ParameterWalks) {
    for (const WalkCase& k : kWalkCases) EXPECT_EQ(walk(B(k.text)), B(k.steps)) << k.what;
}

TEST(Http, ParameterWalksEndOnAnyText) {
    // Every step moves on or ends: random texts of the grammar's bytes.
    std::mt19937 rng(4);
    // No byte here is an opening parenthesis, so the search for " (the walk" below can match just
    // the two messages of walk, not a name or value taken from the text.
    const char bytes[] = {';', '=', '"', '\\', ' ', '\t', 'a', 'Q', '1', ',', '\x01', '\xe9'};
    for (int round = 0; round < 20000; ++round) {
        std::string s(rng() % 24, ' ');
        for (char& c : s) c = bytes[rng() % sizeof bytes];
        ASSERT_EQ(walk(s).find(" (the walk"), std::string::npos) << show(s);
    }
}

// Decodes into a buffer as long as the input, which suffices because an escape shrinks from three
// bytes to one and other bytes stay one each. The returned pointer marks the end of the output,
// and its distance from the start is the new length: "a%41" fills 2 of 4 bytes and is cut to "aA".
template <http::Percent rule, bool plus>
std::string decoded(std::string_view s) {
    std::string out(s.size(), '\0');
    out.resize(static_cast<std::size_t>(http::decode_percent<rule, plus>(out.data(), s.data(), s.data() + s.size()) -
                                        out.data()));
    return out;
}
// The three decodings the library runs.
std::string form(std::string_view s) { return decoded<http::Percent::Whatwg, true>(s); }
// Same rule as form with the plus flag off; the random test below passes the matching flag to
// fref::percent_decode.
std::string cookie(std::string_view s) { return decoded<http::Percent::Whatwg, false>(s); }
// Runs under a rule of its own, so the random test holds it against ref::clean and not against
// fref::percent_decode.
std::string legacy(std::string_view s) { return decoded<http::Percent::Legacy, true>(s); }

TEST(Http, PercentDecodingByEachRule) {
    for (const PercentCase& k : kPercentCases) {
        const std::string s = B(k.text);
        EXPECT_EQ(show(form(s)), show(B(k.form))) << show(s);
        EXPECT_EQ(show(cookie(s)), show(B(k.cookie))) << show(s);
        EXPECT_EQ(show(legacy(s)), show(B(k.legacy))) << show(s);
    }
}

TEST(Http, PercentDecodingMatchesThePlainLoops) {
    // Escapes, pluses and their neighbours at every place of the words the
    // fast path copies, in texts up to five words long.
    std::mt19937 rng(5);
    // The percent sign stands twice to be drawn twice as often. '/' and ':' lie just outside the
    // digits, '@' and '`' just before the letters, 'g' and 'G' just after the last hex letter, so
    // a range check that is off by one shows up.
    const char bytes[] = {'%', '%', '+', '0', '9', 'a', 'F', 'g', 'G', '/', ':', '@', '`', '\0', '\x80', '\xff'};
    for (int round = 0; round < 40000; ++round) {
        // Lengths run from 0 to 40. About a third of the places keep the filler x, which leaves
        // plain bytes between the escapes.
        std::string s(rng() % 41, 'x');
        for (char& c : s)
            if (rng() % 3) c = bytes[rng() % sizeof bytes];
        ASSERT_EQ(form(s), fref::percent_decode(s, true)) << show(s);
        ASSERT_EQ(cookie(s), fref::percent_decode(s, false)) << show(s);
        ASSERT_EQ(legacy(s), ref::clean(s)) << show(s);
    }
}

TEST(Http, PercentEncodingIsUpperCaseAndDecodesBack) {
    std::string all;
    for (int c = 0; c < 256; ++c) http::append_pct(all, static_cast<unsigned char>(c));
    // Each byte takes three characters, so the escape of byte c starts at 3 * c: 0xab is 171 and
    // its escape starts at 513. The last check has no length, so it also proves that nothing
    // follows "%FF".
    EXPECT_EQ(all.substr(0, 9), "%00%01%02");
    EXPECT_EQ(all.substr(3 * 0xab, 3), "%AB");
    EXPECT_EQ(all.substr(3 * 0xff), "%FF");
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    // The plus sign survives although both decoders run with the plus flag on, because it went in
    // as %2B.
    EXPECT_EQ(form(all), bytes);
    EXPECT_EQ(legacy(all), bytes);
}

// A rejected type gives "invalid", while a valid type without parameters gives the empty text, so
// the two cannot be confused.
std::string media_type_parameters(std::string_view text) {
    cgi::MediaType m = cgi::PARSEMEDIATYPE(text);
    if (!m.valid) return "invalid";
    std::string out;
    for (const auto& [name, value] : m.parameters) out += name + "=" + value + ";";
    return out;
}

// Reports the first member alone. The check for an empty list must come before members[0], since a
// parser may drop the one member it was given.
std::string accept_member(std::string_view text) {
    std::vector<cgi::MediaRange> members = cgi::PARSEACCEPT(text);
    if (members.empty()) return "dropped";
    return "q" + std::to_string(members[0].weight) + " n" + std::to_string(members[0].count);
}

std::string accept_encoding_member(std::string_view text) {
    std::vector<cgi::AcceptedCoding> members = cgi::PARSEACCEPTENCODING(text);
    if (members.empty()) return "dropped";
    return "q" + std::to_string(members[0].weight);
}

// The same tail follows a media type and a coding, so one table row shows where the three parsers
// judge a text differently.
TEST(Http, ParsersReadParametersEachByItsRules) {
    for (const ReadingCase& k : kReadingCases) {
        const std::string t = B(k.text);
        EXPECT_EQ(show(media_type_parameters("text/plain" + t)), show(B(k.media_type))) << k.what;
        EXPECT_EQ(accept_member("text/plain" + t), k.accept) << k.what;
        EXPECT_EQ(accept_encoding_member("gzip" + t), k.accept_encoding) << k.what;
    }
}

}  // namespace
