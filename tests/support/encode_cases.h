// Texts for bodies: what URLENCODE and JSONESCAPE write for tricky inputs,
// and random byte strings biased towards the bytes they treat specially.
// tests/support/readback.py reads the escapes back with Python.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace testing_support {

// Supplies inputs for testing the URL and JSON escapes in two ways: a fixed table with the exact
// expected output of both, and a generator of random byte strings that has no expected output of
// its own. The table settles single rules, such as how broken UTF-8 is replaced, while the
// generator mixes whole, special and broken sequences so that they meet in unplanned orders. The
// generator's only state is the caller's random engine, which each call advances.
struct EncodeCase {
    std::string_view what, input, url, json;
};

// A macro rather than a constant, because adjacent string literals are joined at compile time and
// the rows below build their expected text that way.
#define CGI_FFFD "\xEF\xBF\xBD"
// The `url` column works byte by byte and keeps invalid bytes as percent escapes; only `json`
// replaces them. ED A0 80 gives three replacements, since A0 cannot follow ED and each byte stands
// alone, but F0 9F 98 is a valid beginning and gives one. The controls row passes its length, 9,
// because its first byte is NUL and would end a plain literal. Literals are split after \x80 and
// \x98 because a following a or A would be read as another hex digit.
inline const EncodeCase kEncodeCases[] = {
    {"empty", "", "", ""},
    {"unreserved bytes kept", "aZ09-._~", "aZ09-._~", "aZ09-._~"},
    {"blank", "a b", "a%20b", "a b"},
    {"URI delimiters", "+&=/?#%;:@!$'()*,[]", "%2B%26%3D%2F%3F%23%25%3B%3A%40%21%24%27%28%29%2A%2C%5B%5D",
     "+\\u0026=/?#%;:@!$'()*,[]"},
    {"quote and backslash", "\"\\", "%22%5C", "\\\"\\\\"},
    {"controls", std::string_view("\x00\x01\x08\t\n\x0b\x0c\r\x1f", 9), "%00%01%08%09%0A%0B%0C%0D%1F",
     "\\u0000\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f"},
    {"DEL", "\x7f", "%7F", "\x7f"},
    {"HTML in a script", "</script><!--&amp;", "%3C%2Fscript%3E%3C%21--%26amp%3B",
     "\\u003c/script\\u003e\\u003c!--\\u0026amp;"},
    {"two-byte character", "\xc3\xa9", "%C3%A9", "\xc3\xa9"},
    {"four-byte character", "\xf0\x9f\x98\x80", "%F0%9F%98%80", "\xf0\x9f\x98\x80"},
    {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "%E2%80%A8%E2%80%A9", "\\u2028\\u2029"},
    {"their neighbours kept", "\xe2\x80\xa7\xe2\x80\xaa", "%E2%80%A7%E2%80%AA", "\xe2\x80\xa7\xe2\x80\xaa"},
    {"highest code point", "\xf4\x8f\xbf\xbf", "%F4%8F%BF%BF", "\xf4\x8f\xbf\xbf"},
    // Invalid UTF-8: one U+FFFD per maximal subpart (the Unicode Standard 3.9).
    {"byte FF", "\xff", "%FF", CGI_FFFD},
    {"lone continuation",
     "\x80"
     "a",
     "%80a", CGI_FFFD "a"},
    {"overlong slash", "\xc0\xaf", "%C0%AF", CGI_FFFD CGI_FFFD},
    {"overlong three bytes", "\xe0\x80\x80", "%E0%80%80", CGI_FFFD CGI_FFFD CGI_FFFD},
    {"surrogate", "\xed\xa0\x80", "%ED%A0%80", CGI_FFFD CGI_FFFD CGI_FFFD},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "%F4%90%80%80", CGI_FFFD CGI_FFFD CGI_FFFD CGI_FFFD},
    {"truncated four bytes, then ASCII",
     "\xf0\x9f\x98"
     "A",
     "%F0%9F%98A", CGI_FFFD "A"},
    {"truncated at the end", "a\xe2\x82", "a%E2%82", "a" CGI_FFFD},
    {"lead then lead", "\xc3\xc3\xa9", "%C3%C3%A9", CGI_FFFD "\xc3\xa9"},
    {"truncated before a quote", "\xe2\x80\"", "%E2%80%22", CGI_FFFD "\\\""},
    {"U+FFFD itself kept", CGI_FFFD, "%EF%BF%BD", CGI_FFFD},
};
#undef CGI_FFFD

// A random byte string: pieces of plain text, bytes each escape treats on
// its own, well-formed UTF-8 of every length, and broken sequences.
inline std::string random_escape_input(std::mt19937& rng) {
    // Both bounds are inclusive. The engine is captured by reference, so successive picks continue
    // one sequence instead of repeating the same draw.
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Encodes by bit pattern alone and does not check the code point, which lets the cases below
    // obtain surrogates and values past U+10FFFF as bytes.
    auto utf8 = [](unsigned cp) {
        std::string s;
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // For U+00E9, the top bits give C3 and the low six give A9.
            s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            // For U+2028 this yields E2 80 A8, four bits in the lead and six in each byte after
            // it.
            s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            // For U+1F600 this yields F0 9F 98 80. The largest value passed in, 0x13ffff, still
            // has lead byte F4, so the lead alone does not show that it is out of range.
            s.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
        return s;
    };
    std::string s;
    // Zero pieces is possible, so the result can be empty.
    int pieces = pick(0, 16);
    for (int i = 0; i < pieces; ++i) {
        switch (pick(0, 7)) {
            case 0:
                s.push_back(static_cast<char>(pick(0, 255)));
                break;
            case 1:
                s.append(std::string(static_cast<std::size_t>(pick(1, 12)), static_cast<char>(pick(0x20, 0x7e))));
                break;
            case 2:
                // The literal has twelve characters, so index 12 picks its terminating NUL, which
                // is thus one of the special bytes drawn.
                s.push_back("\"\\<>&%+ ~\x7f\x1f\n"[pick(0, 12)]);
                break;
            case 3:
                s += utf8(static_cast<unsigned>(pick(0x80, 0x7ff)));
                break;
            case 4:
                s += utf8(static_cast<unsigned>(pick(0x800, 0xffff)));
                break;  // surrogates too: broken on purpose
            case 5:
                s += utf8(static_cast<unsigned>(pick(0x10000, 0x13ffff)));
                break;  // beyond U+10FFFF too
            case 6:
                s += pick(0, 1) ? "\xe2\x80\xa8" : "\xe2\x80\xa9";
                break;
            default:
                // Keeps the first one to three bytes. A four-byte character is always cut, while a
                // two-byte one survives whole when two or three are asked for, as `substr` stops
                // at the end. The next piece then follows the broken sequence directly.
                s += utf8(static_cast<unsigned>(pick(0x80, 0x10ffff))).substr(0, static_cast<std::size_t>(pick(1, 3)));
                break;
        }
    }
    return s;
}

}  // namespace testing_support
