// Route patterns and the requests they answer, written from the documented
// rules of Go 1.22's net/http ServeMux (the package documentation, sections
// "Patterns", "Precedence", "Trailing-slash redirection" and the 405 rule of
// ServeMux.Handler; cited as "ServeMux: SECTION"). Go here is 1.19, which
// has none of it, so the rows are the library's own, each naming its source.
// Where the library differs from Go on purpose (hosts are not matched; the
// path is PATH_INFO as the server decoded it), the row says so.
#pragma once

#include <string_view>
#include <vector>

namespace testing_support::route_cases {

// One pattern judged on its own; whether two valid patterns can stand side by side is the matter
// of ConflictCase. `source` is prose for the reader of a row and takes no part in the expected
// answer.
struct ParseCase {
    std::string_view pattern;
    bool valid;
    std::string_view source;
};

// Each refused row breaks one rule: in "/b_{bucket}" and "/{a}b" the wildcard fills only part of a
// segment, while in "/{x}/{x}" both segments are well formed and only the repeated name is wrong.
// "example.com/" is the one row that Go accepts and the library refuses, so it must not be turned
// round to agree with Go.
inline const ParseCase kParse[] = {
    {"/", true, "ServeMux: Patterns (\"/\" is a valid pattern)"},
    {"/index.html", true, "ServeMux: Patterns (\"/index.html\")"},
    {"GET /static/", true, "ServeMux: Patterns (\"GET /static/\")"},
    {"GET\t /static/", true, "ServeMux: Patterns (METHOD followed by at least one space or tab)"},
    {"/b/{bucket}/o/{objectname...}", true, "ServeMux: Patterns (\"/b/{bucket}/o/{objectname...}\")"},
    {"/{$}", true, "ServeMux: Patterns (\"/{$}\" matches only the path \"/\")"},
    {"/b_{bucket}", false, "ServeMux: Patterns (\"/b_{bucket}\" is not a valid pattern)"},
    {"/{a}b", false, "ServeMux: Patterns (wildcards must be full path segments)"},
    {"/{rest...}/x", false, "ServeMux: Patterns (a \"...\" wildcard anywhere but at the end is invalid)"},
    {"/{$}/x", false, "ServeMux: Patterns ({$} matches only the end of the URL)"},
    {"/{1x}", false, "ServeMux: Patterns (the wildcard name must be a valid Go identifier)"},
    {"/{}", false, "ServeMux: Patterns (the wildcard name must be a valid Go identifier)"},
    {"/{x}/{x}", false, "Go 1.22 net/http/pattern.go (a wildcard name used twice)"},
    {"GET", false, "ServeMux: Patterns ([METHOD ][HOST]/[PATH]: the path begins with \"/\")"},
    {"example.com/", false, "the library: hosts are not matched (ServeMux: Patterns allows them)"},
    {"G(T /", false, "ServeMux: Patterns (METHOD, an HTTP method: a token)"},
    {"", false, "ServeMux: Patterns (an empty pattern has no path)"},
};

// Two patterns registered together: a conflict (neither more specific) raises.
struct ConflictCase {
    // The order within a row says nothing about which pattern is the narrower: "GET /x" stands
    // before "/x", but "HEAD /x" stands after "GET /x", so the answer must not depend on which of
    // the two is registered first.
    std::string_view a, b;
    // True when some request matches both patterns and neither matches a strict subset of the
    // other's requests. False therefore covers two situations: one pattern is narrower, or they
    // share no request at all, as with "GET /x" and "POST /x".
    bool conflict;
    std::string_view source;
};

// "/posts/{id}" and "/{resource}/latest" both match /posts/latest, yet only the first matches
// /posts/7 and only the second /news/latest, so neither can win. "GET /" and "/index.html" clash
// across method and path: both take GET /index.html, but only the first takes GET /other and only
// the second POST /index.html. Wildcard names do not count, which is why "/a/{x}" and "/a/{y}"
// conflict.
inline const ConflictCase kConflicts[] = {
    {"/images/thumbnails/", "/images/", false, "ServeMux: Precedence (\"/images/thumbnails/\" is more specific)"},
    {"GET /", "/index.html", true, "ServeMux: Precedence (\"GET /\" and \"/index.html\" conflict)"},
    {"/posts/{id}", "/{resource}/latest", true,
     "ServeMux: Precedence (\"/posts/{id}\" and \"/{resource}/latest\" conflict)"},
    {"/index.html", "/index.html", true, "ServeMux: Precedence (a pattern is not more specific than itself)"},
    {"GET /x", "/x", false, "ServeMux: Patterns (no method matches every method: GET /x is a subset)"},
    {"GET /x", "HEAD /x", false, "ServeMux: Patterns (GET matches GET and HEAD: HEAD /x is a subset)"},
    {"GET /x", "POST /x", false, "ServeMux: Patterns (otherwise the method must match exactly)"},
    {"/a/{x}", "/a/{y...}", false, "ServeMux: Patterns (a {NAME} matches one segment, {NAME...} the rest)"},
    {"/a/{x}", "/a/{y}", true, "ServeMux: Precedence (the same requests: neither more specific)"},
    {"/{$}", "/", false, "ServeMux: Patterns (\"/{$}\" matches only \"/\", \"/\" every path)"},
};

// A request against kTable: the pattern that serves it, or the status
// answered, and for a 405 the Allow value; `values` "name=value" joined by ";".
struct RequestCase {
    // The path is matched as it stands, neither cleaned nor decoded again, so "//" and "%2F" in a
    // row are literal text. It may be empty, which is read as "/".
    std::string_view method, path;
    // Spelled as in kTable, method included, so a pattern reworded there has to be reworded in the
    // rows that name it.
    std::string_view route;  // the serving pattern, or empty
    // Otherwise 301, 404 or 405. A 301 row leaves `route` empty although a pattern of the table
    // causes the redirect.
    int status;              // 200 when a route serves it
    // Sorted and joined by ", ", with HEAD added wherever GET is served; empty unless the status
    // is 405.
    std::string_view allow;
    // In the order of the wildcards in the pattern. A wildcard that matched nothing is still
    // listed, as "path=" for /files/, whereas a route without wildcards leaves this empty.
    std::string_view values;
    std::string_view source;
};

// No two of these conflict under the rules of kConflicts, so they can all be registered together;
// a new pattern must keep that. It can also change answers below: "PUT /members/{id}" would turn
// the 405 of PUT /members/7 into a 200. No pattern covers the whole tree, since "/" would serve
// /nowhere and leave no 404.
inline const std::vector<std::string_view> kTable = {
    "GET /members/{id}",    "GET /members/new",
    "POST /members/",       "/files/{path...}",
    "GET /images/",         "GET /images/thumbnails/",
    "HEAD /head-only",      "GET /{$}",
    "DELETE /members/{id}", "/b/{bucket}/o/{objectname...}",
    "GET /exact",
};

// For PUT /members/7 the Allow value gathers GET and HEAD from "GET /members/{id}", POST from
// "POST /members/" and DELETE from its own pattern. With /members/7/x only the POST subtree still
// fits, so Allow shrinks to POST. The redirect looks at the method too: /members gives 301 to POST
// but 404 to GET. An empty segment counts in the middle of a path but not at its end: {bucket}
// takes it in /b//o/x, while {id} does not take it in /members/.
inline const RequestCase kRequests[] = {
    {"GET", "/members/7", "GET /members/{id}", 200, "", "id=7", "ServeMux: Patterns ({NAME} matches one segment)"},
    {"GET", "/members/new", "GET /members/new", 200, "", "",
     "ServeMux: Precedence (a literal is more specific than a wildcard)"},
    {"HEAD", "/members/7", "GET /members/{id}", 200, "", "id=7", "ServeMux: Patterns (GET matches both GET and HEAD)"},
    {"POST", "/members/7", "POST /members/", 200, "", "", "ServeMux: Patterns (a trailing slash: the subtree)"},
    {"PUT", "/members/7", "", 405, "DELETE, GET, HEAD, POST", "",
     "ServeMux.Handler: 405 with Allow, the methods of the patterns that match the path (HEAD with GET), sorted"},
    {"GET", "/members/7/x", "", 405, "POST", "",
     "ServeMux: Patterns ({id} ends at the next slash; the subtree takes it)"},
    {"GET", "/members", "", 404, "", "",
     "ServeMux: Trailing-slash redirection (only for the method's patterns: POST /members/ is no GET route)"},
    {"POST", "/members", "", 301, "", "", "ServeMux: Trailing-slash redirection (\"/images\" to \"/images/\")"},
    {"GET", "/files/a/b/c", "/files/{path...}", 200, "", "path=a/b/c",
     "ServeMux: Patterns ({NAME...} matches the remainder, slashes included)"},
    {"PATCH", "/files/", "/files/{path...}", 200, "", "path=", "ServeMux: Patterns (no method: every method)"},
    {"GET", "/files", "", 301, "", "", "ServeMux: Trailing-slash redirection (a \"...\" wildcard as well)"},
    {"GET", "/images", "", 301, "", "", "ServeMux: Trailing-slash redirection (\"/images\" to \"/images/\")"},
    {"GET", "/images/a.png", "GET /images/", 200, "", "",
     "ServeMux: Precedence (the rest of the \"/images/\" subtree)"},
    {"GET", "/images/thumbnails/a.png", "GET /images/thumbnails/", 200, "", "",
     "ServeMux: Precedence (\"/images/thumbnails/\" is more specific than \"/images/\")"},
    {"HEAD", "/head-only", "HEAD /head-only", 200, "", "",
     "ServeMux: Patterns (otherwise the method must match exactly)"},
    {"GET", "/head-only", "", 405, "HEAD", "", "ServeMux.Handler: 405 with Allow"},
    {"GET", "/", "GET /{$}", 200, "", "", "ServeMux: Patterns (\"/{$}\" matches only the path \"/\")"},
    {"GET", "", "GET /{$}", 200, "", "", "the library: an empty PATH_INFO is \"/\""},
    {"GET", "/nowhere", "", 404, "", "", "ServeMux.Handler: no pattern matches the path: 404"},
    {"GET", "/b/bk/o/a/b", "/b/{bucket}/o/{objectname...}", 200, "", "bucket=bk;objectname=a/b",
     "ServeMux: Patterns (\"bucket\" the second segment, \"objectname\" the remainder)"},
    {"GET", "/b//o/x", "/b/{bucket}/o/{objectname...}", 200, "", "bucket=;objectname=x",
     "the library: no path cleaning (ServeMux: Request sanitizing redirects repeated slashes; PATH_INFO is "
     "matched as given), and a single wildcard takes an empty segment, as Go 1.22's routing tree does"},
    {"GET", "/members/", "", 405, "POST", "",
     "Go 1.22 net/http/routing_tree.go (a single wildcard never matches a trailing slash)"},
    {"GET", "/Exact", "", 404, "", "", "ServeMux: Patterns (literals match case-sensitively)"},
    {"GET", "/exact/", "", 404, "", "", "ServeMux: Patterns (\"/exact\" has no subtree)"},
    {"GET", "/members/a%2Fb", "GET /members/{id}", 200, "", "id=a%2Fb",
     "the library: PATH_INFO as the server gave it, path values never percent-decoded again"},
};

}  // namespace testing_support::route_cases
