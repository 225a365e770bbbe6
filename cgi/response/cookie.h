// Cookies (RFC 6265 and its update, RFC 6265bis): Set-Cookie lines of the
// response's header block (cgi/response/header.h), every attribute checked
// before the line is written.
//
// SENDCOOKIE (response.h) stays the cookie page's own writer, byte for byte;
// these routines are for everything else.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubCookieName = 2111;       // a name that is no token
inline constexpr std::uint16_t kSubCookieValue = 2112;      // a value of other bytes than cookie-octets
inline constexpr std::uint16_t kSubCookieAttribute = 2113;  // a malformed Path or Domain
inline constexpr std::uint16_t kSubCookieSize = 2114;       // name and value over 4096 bytes, an attribute over 1024
inline constexpr std::uint16_t kSubCookieSecure = 2115;     // SameSite=None or Partitioned without Secure
inline constexpr std::uint16_t kSubCookiePrefix = 2116;     // a __Secure- or __Host- rule broken
inline constexpr std::uint16_t kSubCookieExpires = 2117;    // an expiry outside the years 1601..9999

// Longest name and value together, and longest attribute value, that browsers keep.
inline constexpr std::size_t kCookieMost = 4096;
inline constexpr std::size_t kCookieAttributeMost = 1024;

enum class SameSite { Unset, Strict, Lax, None };

// One cookie and its attributes. Empty texts and unset options leave the
// attribute out.
struct Cookie {
    std::string_view name;                 // an RFC 9110 token, not empty
    std::string_view value;                // cookie-octets (COOKIEENCODE makes any text such), or them in "..."
    std::string_view path{};               // Path=...: starts with "/", visible ASCII but ; and "
    std::string_view domain{};             // Domain=...: letters, digits, "-" and "."
    std::optional<long long> max_age{};    // Max-Age=N seconds (0 or less: expire now, written Max-Age=0)
    std::optional<std::time_t> expires{};  // Expires=IMF-fixdate of this time (UTC)
    bool secure = false;                   // Secure: sent over HTTPS only
    bool http_only = false;                // HttpOnly: hidden from scripts
    SameSite same_site = SameSite::Unset;  // SameSite=Strict, Lax or None
    bool partitioned = false;              // Partitioned (CHIPS): kept per top-level site
};

// Adds the line "Set-Cookie: NAME=VALUE" and its attributes, in this order:
// Path, Domain, Max-Age, Expires, Secure, HttpOnly, SameSite, Partitioned
// (e.g. "Set-Cookie: sid=ab12; Path=/; Max-Age=3600; Secure; HttpOnly;
// SameSite=Lax"). Raises, writing nothing, when the cookie would be refused
// or silently dropped by a browser:
//   kSubCookieName       the name is no token (or is empty);
//   kSubCookieValue      the value holds a byte other than a cookie-octet
//                        (controls, space, " , ; \ and bytes from 127 up) and
//                        is not such bytes within a pair of double quotes;
//   kSubCookieAttribute  the path does not start with "/" or holds a byte
//                        other than visible ASCII (a blank, a control, a
//                        byte from 127 up), or ";" or '"' (a browser stores
//                        such a path but never sends the cookie back), the
//                        domain holds other bytes than
//                        letters, digits, "-" and ".";
//   kSubCookieSize       name and value pass kCookieMost bytes together, or
//                        the path or the domain passes kCookieAttributeMost;
//   kSubCookieSecure     SameSite=None, or Partitioned, without Secure;
//   kSubCookiePrefix     a name that starts with "__Secure-" (any case)
//                        without Secure, or with "__Host-" without Secure,
//                        with a Domain, or with a Path other than "/";
//   kSubCookieExpires    an expiry before the year 1601 or after 9999;
// and, as every header routine, once the response began (kSubHeaderLate).
// A cookie of the same name is not replaced: each call adds a line.
void SETCOOKIE(const Cookie& cookie, Site at = Site::current());
// Tells the browser to drop the cookie: the line SETCOOKIE writes for it with
// an empty value, Max-Age=0 and Expires=Thu, 01 Jan 1970 00:00:00 GMT. The
// browser drops only the cookie of the same name, path and domain, so they
// (and Secure for a prefixed name) must be those it was set with; its value,
// Max-Age and Expires are ignored. Checked and raising as SETCOOKIE.
void DELETECOOKIE(const Cookie& cookie, Site at = Site::current());
// Makes any text a cookie value: every byte that is no cookie-octet, and "%"
// and "+", as %XX (upper-case hex). GETCOOKIEVALUE gives the text back.
std::string COOKIEENCODE(std::string_view text, Site at = Site::current());

}  // namespace cgi
