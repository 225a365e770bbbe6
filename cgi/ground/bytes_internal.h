// Byte-text rules shared by the whole library: pure functions, no call-trace
// level, no failure. Trailing blanks are bytes 32 only; leading white space is
// bytes 32, 9, 10 and 13; upper-casing touches a-z only. Internal: programs
// call RTRIM, LTRIM, UPPER and HTMLESCAPE (cgi/builtins/text.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cgi {

namespace bytes {
// Is c a byte of leading white space (32, 9, 10, 13)?
constexpr bool is_space(unsigned char c) { return c == 32 || c == 9 || c == 10 || c == 13; }
// a-z to A-Z, every other byte unchanged.
constexpr unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
// `s` without its trailing bytes 32.
std::string_view rtrim(std::string_view s);
// `s` without its leading bytes 32, 9, 10 and 13.
std::string_view ltrim(std::string_view s);
// `s` without its trailing CR and LF bytes.
std::string_view strip_line_ends(std::string_view s);
// Are a and b equal once both are upper-cased?
bool equal_upper(std::string_view a, std::string_view b);
// Empty, or only bytes 32, 9, 10 and 13.
bool is_blank(std::string_view s);
// Appends `s` to `out` with & < > " ' written as HTML entities.
void append_html_escaped(std::string& out, std::string_view s);
// Decimal form of a whole number: digits only, "0" for zero.
std::string decimal(unsigned long n);
// The same, written at the end of `buf` without touching the heap; returns the digits.
std::string_view decimal_into(char (&buf)[24], unsigned long n);
}  // namespace bytes

}  // namespace cgi
