// Text built-ins and the "+" operator. Built-ins open a call-trace level with
// line 0 while they run; the operator opens none.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubJoin = 1081;  // "+" with a missing operand

// The "+" operator on texts: joins the parts; a missing part raises "Argument error"
// (Operation "+", SubCode 1081).
std::string join(std::initializer_list<Arg> parts, Site at = Site::current());
// Removes trailing blanks.
std::string_view RTRIM(std::string_view s, Site at = Site::current());
// Removes leading blanks, tabs, LF and CR.
std::string_view LTRIM(std::string_view s, Site at = Site::current());
// Upper-cases the bytes a-z.
std::string UPPER(std::string_view s, Site at = Site::current());
// Escapes & < > " ' as &amp; &lt; &gt; &quot; &#39;; every other byte unchanged.
std::string HTMLESCAPE(std::string_view s, Site at = Site::current());
// RFC 3986 2.1: `s` as a URI query component, every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case; a blank is %20).
std::string URLENCODE(std::string_view s, Site at = Site::current());
// RFC 8259 7: `s` between a JSON string's quotes; " \ controls < > & U+2028 U+2029 escaped, bad UTF-8 as U+FFFD.
std::string JSONESCAPE(std::string_view s, Site at = Site::current());

}  // namespace cgi
