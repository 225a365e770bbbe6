// The cross-origin check apart from the request: what CROSSORIGIN
// (cgi/response/crossorigin.h) decides, for the tests. Internal.
#pragma once

#include <span>
#include <string_view>

namespace cgi::crossorigin {

enum class Verdict { Allowed, CrossSite, CrossOriginOldBrowser };

// The verdict for a request of `method` with these fields (empty when absent).
Verdict check(std::string_view method, std::string_view sec_fetch_site, std::string_view origin, std::string_view host,
              std::span<const std::string_view> trusted);
// Is `origin` a trusted origin's form, "scheme://host[:port]" alone?
bool valid_trusted(std::string_view origin);
// The host (and port) of an Origin value as Go's url.Parse gives it: empty
// for "null" and for what it would refuse.
std::string_view origin_host(std::string_view origin);

}  // namespace cgi::crossorigin
