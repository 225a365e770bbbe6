// Cross-origin protection for unsafe methods, as Go 1.25's
// CrossOriginProtection: a browser's cross-site form post or fetch (CSRF) is
// answered 403, and the program never sees it.
//
// GET, HEAD and OPTIONS are safe and always pass (a program must change
// nothing on them). For any other method, Sec-Fetch-Site decides when the
// browser sent it: "same-origin" and "none" pass, every other value is
// cross-origin. Without it, Origin is compared with Host: no Origin passes
// (a same-origin request or none of a browser's), an Origin whose host (and
// port) is the Host field passes, any other is cross-origin (an older
// browser, or another site). A cross-origin request whose Origin is one of
// the trusted origins, exactly as listed, passes. (Host carries no scheme: an
// http page posting to its https twin passes the Origin check, as in Go;
// HSTS closes that.)
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubTrustedOrigin = 2130;  // a trusted origin that is no "scheme://host[:port]"

struct CrossOrigin {
    // Origins whose cross-origin requests pass: "scheme://host[:port]", no
    // path, query or fragment (anything else raises, kSubTrustedOrigin).
    std::vector<std::string_view> trusted;
};

// Checks the request as above. A cross-origin request of an unsafe method is
// answered "403 Forbidden", text/plain, with Go's reason ("cross-origin
// request detected from Sec-Fetch-Site header", or "cross-origin request
// detected, and/or browser is out of date: Sec-Fetch-Site is missing, and
// Origin does not match Host"), one line of the error log names it, and the
// request ends (QUIT); any other returns, writing nothing. Call it before
// the request is acted on (before ROUTE).
void CROSSORIGIN(const CrossOrigin& protection = {}, Site at = Site::current());

}  // namespace cgi
