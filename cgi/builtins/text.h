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

}  // namespace cgi
