/*
 * Decides whether a request with a state-changing method comes from another origin, and ends it
 * with a 403 if so. CROSSORIGIN first validates the trusted list, then passes the request's fields
 * to check, which works from its arguments alone and returns a verdict. One URL splitter serves
 * both the validation of trusted origins and the host taken from Origin.
 */
#include "cgi/response/crossorigin.h"

#include <algorithm>
#include <string>

#include "cgi/builtins/platform.h"
#include "cgi/failure/errorlog_internal.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/request/variables.h"
#include "cgi/response/crossorigin_internal.h"
#include "cgi/response/header.h"
#include "cgi/response/response.h"

namespace cgi {
namespace crossorigin {
namespace {

bool scheme_char(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The parts of "scheme://authority[path][?query][#fragment]"; false when it has no such form.
struct Parts {
    std::string_view scheme, host, tail;
};
bool split(std::string_view url, Parts& p) {
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (std::size_t i = 0; i < sep; ++i)
        if (!scheme_char(url[i], i == 0)) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 32 || c == 127) return false;  // url.Parse refuses controls and blanks
    p.scheme = url.substr(0, sep);
    std::string_view rest = url.substr(sep + 3);
    // With no delimiter find_first_of returns npos, the largest value, and min picks the whole
    // length.
    std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    p.tail = rest.substr(end);
    std::size_t at = authority.rfind('@');
    p.host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // A port is digits (url.Parse refuses any other).
    std::size_t colon = p.host.rfind(':');
    // A last colon with a "]" after it lies inside an IPv6 literal and starts no port: "[::1]"
    // skips the loop, "[::1]:80" has its 80 checked.
    if (colon != std::string_view::npos && p.host.find(']', colon) == std::string_view::npos)
        for (char c : p.host.substr(colon + 1))
            if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string_view origin_host(std::string_view origin) {
    Parts p;
    return split(origin, p) ? p.host : std::string_view();
}

// Even a lone trailing "/" is refused, because check compares trusted origins as whole strings and
// an entry with a tail would not match a browser's Origin.
bool valid_trusted(std::string_view origin) {
    Parts p;
    return split(origin, p) && !p.host.empty() && p.tail.empty();
}

Verdict check(std::string_view method, std::string_view sec_fetch_site, std::string_view origin, std::string_view host,
              std::span<const std::string_view> trusted) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return Verdict::Allowed;
    bool is_trusted = !origin.empty() && std::find(trusted.begin(), trusted.end(), origin) != trusted.end();
    // A Sec-Fetch-Site value settles the matter, and Host is not consulted. "same-site", say from
    // a sibling subdomain, gives CrossSite unless the origin is trusted.
    if (!sec_fetch_site.empty()) {
        if (sec_fetch_site == "same-origin" || sec_fetch_site == "none") return Verdict::Allowed;
        return is_trusted ? Verdict::Allowed : Verdict::CrossSite;
    }
    if (origin.empty()) return Verdict::Allowed;
    std::string_view h = origin_host(origin);
    // Without the empty test, Origin "null", whose host is empty, would match an empty Host.
    if (!h.empty() && h == host) return Verdict::Allowed;
    return is_trusted ? Verdict::Allowed : Verdict::CrossOriginOldBrowser;
}

}  // namespace crossorigin

void CROSSORIGIN(const CrossOrigin& protection, Site at) {
    CGI_BUILTIN("CROSSORIGIN", at);
    // The list is checked before the request is looked at, so a malformed entry raises on a plain
    // GET too.
    for (std::string_view t : protection.trusted)
        if (!crossorigin::valid_trusted(t))
            RAISE({.GenCode = kGenArgument,
                   .SubCode = kSubTrustedOrigin,
                   .Description = "Trusted origin is no scheme://host[:port]",
                   .Operation = "CROSSORIGIN"});
    crossorigin::Verdict v = crossorigin::check(GETENV("REQUEST_METHOD"), HEADER("Sec-Fetch-Site"), HEADER("Origin"),
                                                HEADER("Host"), protection.trusted);
    if (v == crossorigin::Verdict::Allowed) return;
    std::string_view reason = v == crossorigin::Verdict::CrossSite
                                  ? "cross-origin request detected from Sec-Fetch-Site header"
                                  : "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is "
                                    "missing, and Origin does not match Host";
    // Status and fields come before SENDSTREAM, since header routines raise once body bytes were
    // written.
    SETSTATUS(403);
    SETCONTENTTYPE("text/plain");
    SETHEADER("X-Content-Type-Options", "nosniff");
    SENDSTREAM(std::string(reason) + "\n");
    errorlog::write("request refused (403 Forbidden): " + std::string(reason) + ", Origin \"" +
                    std::string(HEADER("Origin")) + "\"");
    QUIT();
}

}  // namespace cgi
