// Cases for HTTP's small grammar rules (cgi/ground/http.h): tokens, OWS, ASCII
// case, quoted strings, parameter walks and percent-decoding; and the texts
// on which the parsers built on them read parameters differently. Texts are
// in the notation of support/bytes.h ("{n}" the byte n).
#pragma once

#include <cstddef>
#include <string_view>

namespace testing_support {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// RFC 9110 5.5 in its own words: a field value's bytes are VCHAR, obs-text, SP and HTAB.
inline bool field_byte(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80 || c == ' ' || c == '\t'; }

struct TokenCase {
    std::string_view what;
    std::string_view text;
    std::size_t end;  // token_end from 0
};
inline constexpr TokenCase kTokenCases[] = {
    {"empty", "", 0},
    {"letters", "gzip", 4},
    {"every tchar", "!#$%&'*+-.^_`|~09AZaz", 21},
    {"a slash ends it", "text/html", 4},
    {"a blank ends it", "a b", 1},
    {"a quote ends it", "a\"b", 1},
    {"a semicolon ends it", "a;b", 1},
    {"a comma ends it", "a,b", 1},
    {"= ends it", "a=b", 1},
    {"a tab ends it", "a{9}", 1},
    {"NUL ends it", "a{0}b", 1},
    {"DEL ends it", "a{127}", 1},
    {"obs-text ends it", "caf{233}", 3},
    {"parentheses", "(x)", 0},
    {"at", "@", 0},
    {"brackets", "[]<>", 0},
};

struct OwsCase {
    std::string_view text;
    std::string_view trimmed;  // trim_ows
    std::size_t skipped;       // skip_ows from 0
};
inline constexpr OwsCase kOwsCases[] = {
    {"", "", 0},
    {" {9} a b {9}", "a b", 3},
    {"{9}{9}", "", 2},
    {"{13}{10}a{13}{10}", "{13}{10}a{13}{10}", 0},  // CR and LF are no OWS
    {"{11}{12}a", "{11}{12}a", 0},                  // nor VT and FF
    {"{160}a{160}", "{160}a{160}", 0},              // nor a Latin-1 no-break space
    {"{0} a", "{0} a", 0},
};

struct CaseCase {
    std::string_view a, b;
    bool equal;  // equal_ci
};
inline constexpr CaseCase kCaseCases[] = {
    {"Content-Type", "content-type", true},
    {"GZIP", "gzip", true},
    {"", "", true},
    {"a", "", false},
    {"ab", "abc", false},
    {"@", "`", false},  // 0x40 and 0x60 differ by 32 but are no letters
    {"[", "{", false},
    {"{201}", "{233}", false},  // nor are Latin-1 letters
    {"{0}", " ", false},
};

struct QuotedCase {
    std::string_view what;
    std::string_view text;      // a quoted string opening at 0, perhaps with bytes after it
    std::size_t end;            // quoted_end from 0
    std::string_view unquoted;  // append_unquoted of text[0, end)
};
inline constexpr QuotedCase kQuotedCases[] = {
    {"plain", "\"abc\"", 5, "abc"},
    {"empty", "\"\"", 2, ""},
    {"bytes after it", "\"a\"b\"", 3, "a"},
    {"separators inside", "\"a;b,c=d\"", 9, "a;b,c=d"},
    {"escaped quote", "\"a\\\"b\"", 6, "a\"b"},
    {"escaped backslash", "\"a\\\\\"", 5, "a\\"},
    {"any byte escaped", "\"\\a\\{9}\\{233}\"", 8, "a{9}{233}"},
    {"no byte refused", "\"{0}{1}{127}{255}\"", 6, "{0}{1}{127}{255}"},
    {"unclosed", "\"abc", kNone, ""},
    {"the closing quote escaped", "\"a\\\"", kNone, ""},
    {"a backslash last", "\"a\\", kNone, ""},
    {"the quote alone", "\"", kNone, ""},
};

struct FindCase {
    std::string_view text;
    char c;
    std::size_t from;
    std::size_t at;  // find_unquoted
};
inline constexpr FindCase kFindCases[] = {
    {"a;b", ';', 0, 1},
    {"a;b", ';', 2, 3},
    {"ab", ';', 0, 2},
    {"\"a;b\";c", ';', 0, 5},
    {"x\"a,\\\",b\",c", ',', 0, 9},
    {"a\"b;c", ';', 0, 5},  // an unclosed quoted string runs to the end
    {"a\"b\\", ';', 0, 4},
    {"\"a;b\";c", ';', 3, 7},  // from inside a quoted string, its closing quote opens one
};

// A walk of next_parameter from 0 to End, each step written as "[name=value]"
// for a parameter, ";" for an empty one and "!" for bytes that make none.
struct WalkCase {
    std::string_view what;
    std::string_view text;
    std::string_view steps;
};
inline constexpr WalkCase kWalkCases[] = {
    {"nothing", "", ""},
    {"only OWS", " {9} ", ""},
    {"one", ";a=1", "[a=1]"},
    {"OWS around semicolons", " {9}; a=1 ;{9}b=2 {9}", "[a=1][b=2]"},
    {"quoted values with separators", "; a=\"x;y\"; b=\"\\\"; c=3\"", "[a=\"x;y\"][b=\"\\\"; c=3\"]"},
    {"empty parameters", ";;a=1;", ";[a=1];"},
    {"a semicolon alone", ";", ";"},
    {"no semicolon first", "a=1; b=2", "![b=2]"},
    {"a name alone", "; a; b=2", "![b=2]"},
    {"OWS before =", "; a =1; b=2", "![b=2]"},
    {"OWS after =", "; a= 1; b=2", "![b=2]"},
    {"an empty value", "; a=; b=2", "![b=2]"},
    {"bytes after a token value", "; a=1 x; b=2", "![b=2]"},
    {"bytes after a quoted value", "; a=\"x\"y; b=2", "![b=2]"},
    {"= in a token value", "; a=b=c; d=e", "![d=e]"},
    {"skipped to a semicolon outside quotes", "; a\"x;y\"=1; b=2", "![b=2]"},
    {"an unclosed quoted value runs to the end", "; a=\"x; b=2", "!"},
    {"CR LF is no OWS", "; a=1{13}{10}; b=2", "![b=2]"},
    {"a name of other bytes", "; {233}=1; b=2", "![b=2]"},
    {"quoted bytes unchecked", "; a=\"{1}{127}{233}\"", "[a=\"{1}{127}{233}\"]"},
    {"names as written", "; Charset=UTF-8", "[Charset=UTF-8]"},
};

// Percent-decoding of one text by each rule.
struct PercentCase {
    std::string_view text;
    std::string_view form;    // Whatwg, "+" a blank (FORMPAIRS, the every-pair tables)
    std::string_view cookie;  // Whatwg, "+" kept (COOKIES values)
    std::string_view legacy;  // Legacy, "+" a blank (CLEAN, GETCGIVALUE)
};
inline constexpr PercentCase kPercentCases[] = {
    {"", "", "", ""},
    {"a+b%20c", "a b c", "a+b c", "a b c"},
    {"%41%4a%4A", "AJJ", "AJJ", "AJJ"},
    {"%C3%A9%00%ff", "{195}{169}{0}{255}", "{195}{169}{0}{255}", "{195}{169}{0}{255}"},
    {"%2B%25", "+%", "+%", "+%"},  // decoded bytes are not read again
    {"%252B", "%2B", "%2B", "%2B"},
    {"%zz", "%zz", "%zz", "{0}"},
    {"%g1", "%g1", "%g1", "{1}"},
    {"%4g", "%4g", "%4g", "{4}"},
    {"%%41", "%A", "%A", "{4}1"},
    {"%+1", "% 1", "%+1", "{1}"},  // Legacy: a "+" taken by an escape is no digit
    {"%", "%", "%", "{0}"},
    {"%4", "%4", "%4", "{4}"},
    {"a%", "a%", "a%", "a{0}"},
    // Escapes at the edges of the eight-byte words the fast path copies.
    {"abcdefg%41", "abcdefgA", "abcdefgA", "abcdefgA"},
    {"abcdefgh%41bcdefg+", "abcdefghAbcdefg ", "abcdefghAbcdefg+", "abcdefghAbcdefg "},
    {"abcdefghijklmno%4", "abcdefghijklmno%4", "abcdefghijklmno%4", "abcdefghijklmno{4}"},
};

// Texts after "text/plain" (a Content-Type, PARSEMEDIATYPE; an Accept
// member, PARSEACCEPT) and after "gzip" (an Accept-Encoding member,
// PARSEACCEPTENCODING), where the three readings part: each answer is the one
// its parser gave before the rules were shared, and gives now.
struct ReadingCase {
    std::string_view what;
    std::string_view text;
    std::string_view media_type;       // the parameters "name=value;" (names lower-cased, values unquoted)
    std::string_view accept;           // "q<weight> n<parameters>", or "dropped"
    std::string_view accept_encoding;  // "q<weight>", or "dropped"
};
inline constexpr ReadingCase kReadingCases[] = {
    {"no parameter", "", "", "q1000 n0", "q1000"},
    {"q alone", "; q=0.5", "q=0.5;", "q500 n0", "q500"},
    {"OWS around the semicolon", " {9}; {9}Q=0.5 {9}", "q=0.5;", "q500 n0", "q500"},
    {"a parameter other than q", "; level=1", "level=1;", "q1000 n1", "dropped"},
    {"empty parameters", ";;q=0.5;", "q=0.5;", "q500 n0", "dropped"},
    {"a malformed parameter", "; a; q=0.5", "q=0.5;", "dropped", "dropped"},
    {"bytes after a value", "; a=1 x; q=0.5", "q=0.5;", "dropped", "dropped"},
    {"an unclosed quoted value", "; a=\"x; q=0.5", "", "dropped", "dropped"},
    {"q quoted", "; q=\"0.5\"", "q=0.5;", "dropped", "dropped"},
    {"a quoted pair", "; a=\"x\\\"y\"", "a=x\"y;", "q1000 n1", "dropped"},
    {"a control byte quoted", "; a=\"x{1}y\"", "a=x{1}y;", "dropped", "dropped"},
    {"a tab quoted", "; a=\"x{9}y\"", "a=x{9}y;", "q1000 n1", "dropped"},
    {"DEL quoted", "; a=\"x{127}\"", "a=x{127};", "dropped", "dropped"},
    {"obs-text quoted", "; a=\"{233}\"", "a={233};", "q1000 n1", "dropped"},
    {"CR LF after a value", "; q=0.5{13}{10}", "", "dropped", "dropped"},
};

}  // namespace testing_support
