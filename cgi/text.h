// Byte-text rules shared by the whole library, and the text built-ins.
//
// Texts are byte strings with an explicit length; any byte may occur, NUL
// included, and nothing is converted. Trailing blanks are bytes 32 only; leading
// white space is bytes 32, 9, 10 and 13; upper-casing touches a-z only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/trace.h"

namespace cgi {

// A text argument that may be missing (a programming error where a text is required).
using Arg = std::optional<std::string_view>;

// Pure rules, no call-trace level: used on hot paths.
namespace bytes {
// Is c a byte of leading white space (32, 9, 10, 13)?
constexpr bool is_space(unsigned char c) { return c == 32 || c == 9 || c == 10 || c == 13; }
// a-z to A-Z, every other byte unchanged.
constexpr unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
// `s` without its trailing bytes 32.
std::string_view rtrim(std::string_view s);
// `s` without its leading bytes 32, 9, 10 and 13.
std::string_view ltrim(std::string_view s);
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

// The "+" operator on texts: joins the parts; a missing part raises "Argument error"
// (Operation "+", SubCode 1081). Operators open no level.
std::string join(std::initializer_list<Arg> parts, Site at = Site::current());

// Built-ins (each opens a level with line 0 while it runs).
// Removes trailing blanks.
std::string_view RTRIM(std::string_view s, Site at = Site::current());
// Removes leading blanks, tabs, LF and CR.
std::string_view LTRIM(std::string_view s, Site at = Site::current());
// Upper-cases the bytes a-z.
std::string UPPER(std::string_view s, Site at = Site::current());
// Escapes & < > " ' as &amp; &lt; &gt; &quot; &#39;; every other byte unchanged.
std::string HTMLESCAPE(std::string_view s, Site at = Site::current());

}  // namespace cgi
