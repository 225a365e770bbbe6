// The texts SETCOOKIE writes, for the unit itself and its tests. Internal:
// the routines of cgi/response/cookie.h are what programs call.
#pragma once

#include <ctime>
#include <string>

namespace cgi {

struct Cookie;  // cgi/response/cookie.h

namespace cookie {
// The Set-Cookie value SETCOOKIE writes for `c` (the checks passed).
std::string line(const Cookie& c);
// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 IMF-fixdate) for a time within
// the years 1601..9999; empty for any other.
std::string imf_fixdate(std::time_t t);
}  // namespace cookie

}  // namespace cgi
