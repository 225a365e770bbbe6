// Routes: the request's method and PATH_INFO matched against a table of
// patterns in the style of Go 1.22's ServeMux, answering 404, 405 (with
// Allow) and the trailing-slash redirect itself.
//
// A pattern is "[METHOD ]/PATH": an optional method (a token, then blanks or
// tabs), then a path of segments split on "/". A segment is a literal, matched
// byte for byte; "{NAME}", one segment that is not empty; "{NAME...}", last,
// the rest of the path (empty or more segments); or "{$}", last, the end of a
// path that ends in "/". A path that ends in "/" matches every path it begins
// (as "{NAME...}" does). PATH_INFO's segments are matched as the server gave
// them: servers decoded them already, and neither they nor the path values
// are percent-decoded again ("." and ".." are never resolved either).
//
// "/members" matches "/members" alone; "/members/" matches "/members/" and
// every path beneath it; a request for "/members" that only "/members/"
// (or "/members/{rest...}") matches exactly is redirected there with 301,
// SCRIPT_NAME and the query string kept (as Go does). An empty PATH_INFO is "/".
//
// When several patterns match, the most specific wins: the one whose
// requests are a subset of each other's (a literal segment before a
// wildcard, "{NAME}" before "{NAME...}", a method before none). A GET
// pattern also serves HEAD (a HEAD pattern serves HEAD alone, and wins over
// it). Two patterns of one table that match some request alike, with neither
// more specific (Go's conflicts), or a pattern that does not parse, raise.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubRoutePattern = 2120;   // a pattern that does not parse
inline constexpr std::uint16_t kSubRouteConflict = 2122;  // two patterns with neither more specific, or the same twice

// One row of a table: a pattern and the routine that answers what it matches.
struct Route {
    std::string_view pattern;
    void (*handler)();
};

// Answers the request with the handler of the most specific pattern that
// matches its method and PATH_INFO, then returns. When none does: the
// trailing-slash redirect (301) when it applies; else 405 Method Not Allowed
// with "Allow: " and the methods of the patterns that match the path (HEAD
// with GET), sorted and joined by ", ", when some pattern matches the path;
// else 404 Not Found. These answers are text/plain ("404 page not found",
// "Method Not Allowed", as Go's), and end the request (QUIT). The patterns
// are checked first (kSubRoutePattern, kSubRouteConflict).
void ROUTE(std::initializer_list<Route> routes, Site at = Site::current());

// The value the matched pattern's wildcard `name` took ("{id}" or
// "{rest...}"), as PATH_INFO holds it; empty when it has no such wildcard or
// no route was matched. Valid until the request ends.
std::string_view PATHVALUE(std::string_view name);

}  // namespace cgi
