// Requests and what cross-origin protection decides, written from Go 1.25's
// net/http CrossOriginProtection (the type's documentation, cited "COP doc",
// and its Check method as net/http/csrf.go writes it, cited "COP.Check").
// Go here is 1.19, which has none of it, so the rows are the library's own,
// each naming its source.
#pragma once

#include <string_view>

#include "cgi/response/crossorigin_internal.h"

namespace testing_support::crossorigin_cases {

using cgi::crossorigin::Verdict;

// Tabulates requests next to the verdict that cross-origin protection should give them, then
// origin strings next to whether they can be registered as trusted. A request row flows from its
// headers to a `Verdict`: `CrossSite` appears where Sec-Fetch-Site carries a value that is
// refused, `CrossOriginOldBrowser` where that field is empty and Origin has to be matched against
// Host. The tables hold data only, so a test has to build the request, apply the trust flag and
// compare the outcome itself. Rows are filled by position, so the order of the fields must match
// every initializer.
struct Case {
    std::string_view method, sec_fetch_site, origin, host;
    // The flag alone does not admit a request: Origin must also equal the trusted string exactly.
    // With it set, `kTrusted` passes even as cross-site, while the same text with a trailing slash
    // gets `CrossSite`.
    bool trusted_listed;  // "https://partner.example" is trusted
    Verdict verdict;
    std::string_view source;
};

// Shared by the rows that expect a match. The near-miss with the slash and the first row of
// `kTrustedOrigins` spell the text out again, so a change here has to be repeated there.
inline constexpr std::string_view kTrusted = "https://partner.example";

inline const Case kCases[] = {
    {"GET", "cross-site", "https://evil.example", "site.example", false, Verdict::Allowed,
     "COP doc (GET, HEAD and OPTIONS are safe methods and are always allowed)"},
    {"HEAD", "cross-site", "", "site.example", false, Verdict::Allowed, "COP doc (safe methods)"},
    {"OPTIONS", "cross-site", "", "site.example", false, Verdict::Allowed, "COP doc (safe methods)"},
    {"POST", "cross-site", "https://evil.example", "site.example", false, Verdict::CrossSite,
     "COP doc (cross-origin requests detected with the Sec-Fetch-Site header)"},
    {"POST", "same-site", "https://sub.site.example", "site.example", false, Verdict::CrossSite,
     "COP.Check (any Sec-Fetch-Site but same-origin and none is cross-origin)"},
    {"POST", "same-origin", "https://evil.example", "site.example", false, Verdict::Allowed,
     "COP.Check (same-origin passes; Origin is not looked at)"},
    {"DELETE", "none", "", "site.example", false, Verdict::Allowed,
     "COP.Check (none: a request the user started, as from the address bar)"},
    {"PUT", "", "", "site.example", false, Verdict::Allowed,
     "COP doc (without Sec-Fetch-Site or Origin: same-origin or not a browser, allowed)"},
    {"POST", "", "https://site.example", "site.example", false, Verdict::Allowed,
     "COP doc (the hostname of the Origin header compared with the Host header)"},
    {"POST", "", "http://site.example:8080", "site.example:8080", false, Verdict::Allowed,
     "COP.Check (Origin's host with its port against Host)"},
    {"POST", "", "http://site.example", "site.example:8080", false, Verdict::CrossOriginOldBrowser,
     "COP.Check (the port is part of the host)"},
    {"POST", "", "https://evil.example", "site.example", false, Verdict::CrossOriginOldBrowser,
     "COP.Check (Origin does not match Host)"},
    {"POST", "", "null", "site.example", false, Verdict::CrossOriginOldBrowser,
     "COP.Check (url.Parse(\"null\") has no host)"},
    {"POST", "", "http://site.example", "site.example", false, Verdict::Allowed,
     "COP.Check (Host has no scheme: http against https fails open, HSTS mitigates)"},
    {"POST", "cross-site", std::string_view(kTrusted), "site.example", true, Verdict::Allowed,
     "COP doc (AddTrustedOrigin: requests from the origin are allowed)"},
    {"POST", "", std::string_view(kTrusted), "site.example", true, Verdict::Allowed,
     "COP doc (AddTrustedOrigin), on the Origin path of COP.Check"},
    {"POST", "cross-site", "https://partner.example/", "site.example", true, Verdict::CrossSite,
     "COP.Check (the Origin value is compared with the trusted origins exactly)"},
    {"PATCH", "cross-site", "", "site.example", false, Verdict::CrossSite,
     "COP.Check (every method but the safe ones is checked)"},
};

// Trusted origins as AddTrustedOrigin takes or refuses them.
struct TrustedCase {
    std::string_view origin;
    // True when the string is accepted as a trusted origin, false when it is refused; a refused
    // one never becomes a trust entry to compare with.
    bool valid;
    std::string_view source;
};
// Even a lone trailing slash makes an origin invalid here, which fits the exact comparison in
// `kCases`: an Origin header written with that slash is not matched either.
inline const TrustedCase kTrustedOrigins[] = {
    {"https://partner.example", true, "COP doc (AddTrustedOrigin: scheme://host[:port])"},
    {"http://localhost:8080", true, "COP doc (AddTrustedOrigin: a port)"},
    {"partner.example", false, "AddTrustedOrigin (scheme is required)"},
    {"https://", false, "AddTrustedOrigin (host is required)"},
    {"https://partner.example/", false, "AddTrustedOrigin (path, query, and fragment are not allowed)"},
    {"https://partner.example?x", false, "AddTrustedOrigin (path, query, and fragment are not allowed)"},
    {"https://partner.example#f", false, "AddTrustedOrigin (path, query, and fragment are not allowed)"},
    {"https://partner example", false, "AddTrustedOrigin (url.Parse refuses it)"},
};

}  // namespace testing_support::crossorigin_cases
