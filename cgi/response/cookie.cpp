/*
 * Builds the Set-Cookie lines of the response and turns free text into cookie values. Setting and
 * deleting share one path: the whole cookie is checked, then begin_change admits a header change,
 * then put adds the text made by cookie::line as a further line. Since the checks come first, a
 * refused cookie leaves the header block as it was. The date writer works by arithmetic alone, and
 * its empty result serves as the range test for an expiry.
 */
#include "cgi/response/cookie.h"

#include <cstdio>

#include "cgi/failure/failure.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/http.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/response/cookie_internal.h"
#include "cgi/response/header.h"
#include "cgi/response/header_internal.h"

namespace cgi {
namespace {

[[noreturn]] void fail(std::uint16_t sub, std::string_view description, std::string_view operation) {
    RAISE({.GenCode = kGenArgument, .SubCode = sub, .Description = description, .Operation = operation});
}

// cookie-octet: %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
constexpr bool is_cookie_octet(unsigned char c) {
    return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

// The length test comes first, so a name shorter than the prefix fails and the compared parts are
// of equal length.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && bytes::equal_upper(s.substr(0, prefix.size()), prefix);
}

// The first broken rule decides the sub code. line() repeats none of these tests, so a cookie must
// pass here before it is written.
void check(const Cookie& c, std::string_view op) {
    if (c.name.empty()) fail(kSubCookieName, "Cookie name is empty", op);
    if (!http::is_token(c.name)) fail(kSubCookieName, "Cookie name is no token", op);
    std::string_view v = c.value;
    // One outer pair of quotes is allowed and taken off before the loop: "ab" in quotes is checked
    // as ab, while a quote further inside, or a lone quote (size 1), reaches the loop and fails.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (char ch : v)
        if (!is_cookie_octet(static_cast<unsigned char>(ch)))
            fail(kSubCookieValue, "Cookie value holds a byte other than a cookie-octet", op);
    // The sum counts enclosing quotes but not the "=", and exactly kCookieMost bytes still pass.
    if (c.name.size() + c.value.size() > kCookieMost) fail(kSubCookieSize, "Cookie over 4096 bytes", op);
    if (c.path.size() > kCookieAttributeMost || c.domain.size() > kCookieAttributeMost)
        fail(kSubCookieSize, "Cookie attribute over 1024 bytes", op);
    if (!c.path.empty()) {
        if (c.path.front() != '/') fail(kSubCookieAttribute, "Cookie path does not start with /", op);
        // Visible ASCII without ";" and '"': a browser stores a path with a
        // blank or a quote, but no request path ever matches it.
        for (char ch : c.path) {
            auto u = static_cast<unsigned char>(ch);
            if (u <= 32 || u >= 127 || ch == ';' || ch == '"')
                fail(kSubCookieAttribute, "Cookie path holds a byte other than visible ASCII, or ; or \"", op);
        }
    }
    for (char ch : c.domain) {
        auto u = static_cast<unsigned char>(ch);
        bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || ch == '-' || ch == '.';
        if (!ok) fail(kSubCookieAttribute, "Cookie domain holds a byte other than a letter, digit, - or .", op);
    }
    if (c.same_site == SameSite::None && !c.secure) fail(kSubCookieSecure, "SameSite=None without Secure", op);
    if (c.partitioned && !c.secure) fail(kSubCookieSecure, "Partitioned without Secure", op);
    if (starts_with_nocase(c.name, "__Secure-") && !c.secure)
        fail(kSubCookiePrefix, "__Secure- cookie without Secure", op);
    // The path must be given as "/": an empty path, which would leave the attribute out, fails
    // here too.
    if (starts_with_nocase(c.name, "__Host-") && (!c.secure || !c.domain.empty() || c.path != "/"))
        fail(kSubCookiePrefix, "__Host- cookie without Secure, with a Domain or a Path other than /", op);
    // An empty date means the year is out of range, so line() can append the date without a test
    // of its own.
    if (c.expires && cookie::imf_fixdate(*c.expires).empty())
        fail(kSubCookieExpires, "Cookie expiry outside the years 1601..9999", op);
}

void set(const Cookie& c, std::string_view op) {
    check(c, op);
    head::begin_change(op);
    head::put("Set-Cookie", cookie::line(c), false);
}

}  // namespace

namespace cookie {

std::string imf_fixdate(std::time_t t) {
    // Days from the civil date (proleptic Gregorian), so that no time zone
    // file and no C library date routine is involved.
    long long secs = static_cast<long long>(t);
    // Rounds down, where plain division would round toward zero, so that rem stays within
    // 0..86399. For -1 this gives day -1 and rem 86399, which is 23:59:59 on 31 December 1969.
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rem = secs - days * 86400;
    // civil_from_days (H. Hinnant's algorithm)
    long long z = days + 719468;
    // An era is 400 years of 146097 days. Years are counted from 1 March, so a leap day falls at
    // the end of its year. Day 0 gives z = 719468, era 4, doe 135080, yoe 369, y 1969, doy 306, mp
    // 10, d 1, m 1; the step for January and February below then makes the year 1970.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    // Keeps the year at four digits, as the format below needs.
    if (y < 1601 || y > 9999) return {};
    static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Day 0 was a Thursday, hence the order of kDays. The remainder keeps the sign of days: day -1
    // gives -1, then 6, a Wednesday.
    long long wd = days % 7;
    if (wd < 0) wd += 7;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", kDays[wd], d, kMonths[m - 1], y,
                  rem / 3600, rem / 60 % 60, rem % 60);
    return buf;
}

std::string line(const Cookie& c) {
    std::string out(c.name);
    out += '=';
    out += c.value;
    if (!c.path.empty()) {
        out += "; Path=";
        out += c.path;
    }
    if (!c.domain.empty()) {
        out += "; Domain=";
        out += c.domain;
    }
    if (c.max_age) {
        // RFC 6265 5.2.2 reads any value at or below zero as "expire now";
        // 0 says so to every reader.
        out += "; Max-Age=";
        out += std::to_string(*c.max_age > 0 ? static_cast<unsigned long long>(*c.max_age) : 0ull);
    }
    if (c.expires) {
        out += "; Expires=";
        out += imf_fixdate(*c.expires);
    }
    if (c.secure) out += "; Secure";
    if (c.http_only) out += "; HttpOnly";
    switch (c.same_site) {
        case SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::None:
            out += "; SameSite=None";
            break;
        case SameSite::Unset:
            break;
    }
    if (c.partitioned) out += "; Partitioned";
    return out;
}

}  // namespace cookie

void SETCOOKIE(const Cookie& cookie, Site at) {
    CGI_BUILTIN("SETCOOKIE", at);
    set(cookie, "SETCOOKIE");
}

void DELETECOOKIE(const Cookie& cookie, Site at) {
    CGI_BUILTIN("DELETECOOKIE", at);
    // The copy keeps name, path, domain and flags, so the prefix and Secure rules apply to a
    // deletion as well. The caller's value and expiry are overwritten before the check and cannot
    // make it fail.
    Cookie gone = cookie;
    gone.value = "";
    gone.max_age = 0;
    gone.expires = 0;
    set(gone, "DELETECOOKIE");
}

std::string COOKIEENCODE(std::string_view text, Site at) {
    CGI_BUILTIN("COOKIEENCODE", at);
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto u = static_cast<unsigned char>(ch);
        // "%" is a cookie-octet but begins an escape, so it is escaped itself: the text %41
        // becomes %2541 and decodes to %41, not to A.
        if (is_cookie_octet(u) && ch != '%' && ch != '+')
            out += ch;
        else
            http::append_pct(out, u);
    }
    return out;
}

}  // namespace cgi
