/*
 * Parses a table of route patterns, refuses tables whose order would matter, and hands the request
 * to the handler of the most specific match or answers it here with 301, 405 or 404. ROUTE parses
 * every row and compares it with the rows before it, and only then reads the request, so choose
 * can rely on any two patterns that match one request being ordered by specificity. Patterns and
 * paths are both reduced to lists of segments, which makes matching and comparing a walk over two
 * lists. The chosen pattern's wildcard values are copied into g_values before the handler runs,
 * and PATHVALUE reads them from there.
 */
#include "cgi/response/routes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cgi/builtins/platform.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/http.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/response/header.h"
#include "cgi/response/response.h"
#include "cgi/response/routes_internal.h"

namespace cgi {
namespace routes {
namespace {

using Values = std::vector<std::pair<std::string_view, std::string_view>>;

// A wildcard's name: a Go identifier (ASCII letters, digits, "_"; no digit first).
bool identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// PATH_INFO's segments: an empty path, or one that does not begin with "/", is "/".
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path[0] != '/') path = "/";
    // Starts after the leading "/" and yields at least one segment: "/" gives one empty segment,
    // "/a" gives "a", "/a/" gives "a" and "". The views all lie in one path, which matches needs
    // to span several of them.
    std::size_t i = 1;
    for (;;) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(i));
            return out;
        }
        out.push_back(path.substr(i, slash - i));
        i = slash + 1;
    }
}

// Does pattern segment `p` match the request's segment `s`? A wildcard
// matches any segment but the empty one a trailing "/" leaves at the end.
bool segment_matches(const Segment& p, std::string_view s, bool last) {
    // {$} is held as a literal with empty text, so this equality is also what matches it to the
    // empty segment after a trailing "/".
    if (p.kind == Kind::Literal) return p.text == s;
    return !(last && s.empty());
}

// The GET to HEAD step goes one way only: a HEAD pattern does not take a GET request.
// compare_methods must state the same sets, or the conflict check and the matching would disagree.
bool method_matches(std::string_view pattern, std::string_view method) {
    return pattern.empty() || pattern == method || (pattern == "GET" && method == "HEAD");
}

// The relation of the method sets: none is every method, GET is GET and HEAD.
Relation compare_methods(std::string_view a, std::string_view b) {
    if (a == b) return Relation::Equivalent;
    if (a.empty() || (a == "GET" && b == "HEAD")) return Relation::MoreGeneral;
    if (b.empty() || (a == "HEAD" && b == "GET")) return Relation::MoreSpecific;
    return Relation::Disjoint;
}

// Folds relations of independent parts into one for the whole. One disjoint part makes the whole
// disjoint; parts that pull both ways give Overlaps; nothing added, or only Equivalent, gives
// Equivalent. For "GET /a/{x}" against "/a/b" the method is more specific and the path more
// general, so the result is Overlaps.
struct Tally {
    bool specific = false, general = false, disjoint = false;
    void add(Relation r) {
        if (r == Relation::MoreSpecific) specific = true;
        if (r == Relation::MoreGeneral) general = true;
        if (r == Relation::Overlaps) specific = general = true;
        if (r == Relation::Disjoint) disjoint = true;
    }
    Relation result() const {
        if (disjoint) return Relation::Disjoint;
        if (specific && general) return Relation::Overlaps;
        if (specific) return Relation::MoreSpecific;
        if (general) return Relation::MoreGeneral;
        return Relation::Equivalent;
    }
};

// Segment i of `a` against segment i of `b`, each `last` when it ends an exact pattern.
Relation compare_segments(const Segment& a, bool a_last, const Segment& b, bool b_last) {
    if (a.kind == Kind::Literal && b.kind == Kind::Literal)
        return a.text == b.text ? Relation::Equivalent : Relation::Disjoint;
    // A wildcard never matches the trailing "/" that {$} stands for.
    if (a.kind == Kind::Literal) return a.text.empty() && a_last ? Relation::Disjoint : Relation::MoreSpecific;
    if (b.kind == Kind::Literal) return b.text.empty() && b_last ? Relation::Disjoint : Relation::MoreGeneral;
    return Relation::Equivalent;
}

Relation compare_paths(const Pattern& a, const Pattern& b) {
    Tally t;
    std::size_t n = std::min(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A pattern with a rest has at least one more request segment after its listed ones, so
        // none of them can be the path's last.
        bool a_last = !a.rest && i + 1 == a.segments.size();
        bool b_last = !b.rest && i + 1 == b.segments.size();
        t.add(compare_segments(a.segments[i], a_last, b.segments[i], b_last));
    }
    // The shared segments are tallied; what remains is the length. "/a/" against "/a/b" is one
    // segment with a rest against two, so more general; "/a" against "/a/b" is disjoint. With
    // equal lengths and the same `rest`, the segments alone decide.
    std::size_t na = a.segments.size(), nb = b.segments.size();
    if (na == nb) {
        if (a.rest != b.rest) t.add(Relation::Disjoint);  // exactly n segments against n+1 or more
    } else if (na < nb) {
        // `a` ends first: its rest takes b's further segments (one or more).
        t.add(a.rest ? Relation::MoreGeneral : Relation::Disjoint);
    } else {
        t.add(b.rest ? Relation::MoreSpecific : Relation::Disjoint);
    }
    return t.result();
}

}  // namespace

std::optional<Pattern> parse(std::string_view text, std::string* why) {
    auto bad = [&](const char* reason) -> std::optional<Pattern> {
        if (why) *why = reason;
        return std::nullopt;
    };
    Pattern p;
    // Only the first run of blanks separates method from path; later ones belong to the path. With
    // nothing after the blanks, the min turns npos into the full length, leaving an empty path
    // that the next check refuses.
    std::size_t blank = text.find_first_of(" \t");
    std::string_view path = text;
    if (blank != std::string_view::npos) {
        p.method = text.substr(0, blank);
        if (!http::is_token(p.method)) return bad("the method is no token");
        path = text.substr(blank);
        path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
    }
    if (path.empty() || path[0] != '/') return bad("no path beginning with \"/\" (hosts are not matched)");
    std::vector<std::string_view> names;
    std::string_view rest = path;
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "/"
        if (rest.empty()) {
            p.rest = true;  // a trailing "/": an anonymous "{...}"
            break;
        }
        std::size_t slash = std::min(rest.find('/'), rest.size());
        std::string_view seg = rest.substr(0, slash);
        rest.remove_prefix(slash);
        std::size_t brace = seg.find('{');
        if (brace == std::string_view::npos) {
            p.segments.push_back({Kind::Literal, seg});
            continue;
        }
        if (brace != 0) return bad("a wildcard that is not a whole segment (it must begin with \"{\")");
        if (seg.back() != '}') return bad("a wildcard that is not a whole segment (it must end with \"}\")");
        std::string_view name = seg.substr(1, seg.size() - 2);
        // Tested before the identifier check, which "$" would fail. The empty literal makes
        // "/a/{$}" the segments "a" and "", just what split gives for "/a/".
        if (name == "$") {
            if (!rest.empty()) return bad("{$} not at the end");
            p.segments.push_back({Kind::Literal, ""});
            break;
        }
        bool multi = name.ends_with("...");
        if (multi) name.remove_suffix(3);
        if (multi && !rest.empty()) return bad("a {...} wildcard not at the end");
        if (name.empty()) return bad("an empty wildcard name");
        if (!identifier(name)) return bad("a wildcard name that is no identifier");
        // PATHVALUE returns the first pair with the name asked for, so a repeated name would hide
        // the later value.
        if (std::find(names.begin(), names.end(), name) != names.end()) return bad("a wildcard name used twice");
        names.push_back(name);
        if (multi) {
            p.rest = true;
            p.rest_name = name;
            break;
        }
        p.segments.push_back({Kind::Wildcard, name});
    }
    return p;
}

Relation compare(const Pattern& a, const Pattern& b) {
    Relation m = compare_methods(a.method, b.method);
    if (m == Relation::Disjoint) return m;
    Tally t;
    t.add(m);
    t.add(compare_paths(a, b));
    return t.result();
}

// `values` may be null for a plain test; it is left untouched when the pattern does not match.
bool matches(const Pattern& p, std::string_view method, std::string_view path, Values* values) {
    if (!method_matches(p.method, method)) return false;
    std::vector<std::string_view> s = split(path);
    std::size_t k = p.segments.size();
    // A rest needs one segment beyond the k listed, though it may be empty: "/a/" (k = 1) takes
    // "/a/" and "/a/b" but not "/a". This also guarantees that s[k] exists below.
    if (p.rest ? s.size() < k + 1 : s.size() != k) return false;
    for (std::size_t i = 0; i < k; ++i)
        if (!segment_matches(p.segments[i], s[i], i + 1 == s.size())) return false;
    if (!values) return true;
    values->clear();
    for (std::size_t i = 0; i < k; ++i)
        if (p.segments[i].kind == Kind::Wildcard) values->push_back({p.segments[i].text, s[i]});
    if (p.rest && !p.rest_name.empty()) {
        // The rest as PATH_INFO holds it: from segment k to the end.
        const char* from = s[k].data();
        const char* to = s.back().data() + s.back().size();
        values->push_back({p.rest_name, std::string_view(from, static_cast<std::size_t>(to - from))});
    }
    return true;
}

namespace {
// The most specific of the patterns that match; -1 when none does.
int best(const std::vector<Pattern>& patterns, std::string_view method, std::string_view path) {
    int chosen = -1;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!matches(patterns[i], method, path)) continue;
        // One pass is enough because two patterns matching the same request cannot be disjoint,
        // and ROUTE has refused equivalent and overlapping ones: one of each pair is more
        // specific, whatever the table's order.
        if (chosen < 0 || compare(patterns[i], patterns[chosen]) == Relation::MoreSpecific)
            chosen = static_cast<int>(i);
    }
    return chosen;
}

// A match that took nothing for a rest ("/a/" for "/a/"), or one of a pattern with no rest.
bool exact(const Pattern& p, std::string_view path) {
    if (!p.rest) return true;
    // Both tests are needed: for "/a/", the path "/a/b" has the right count but no final "/", and
    // "/a/b/" has the final "/" but one segment too many.
    return split(path).size() == p.segments.size() + 1 && path.ends_with('/');
}
}  // namespace

Outcome choose(const std::vector<Pattern>& patterns, std::string_view method, std::string_view path) {
    Outcome o;
    if (path.empty() || path[0] != '/') path = "/";
    int found = best(patterns, method, path);
    // Go's trailing-slash redirect: no exact match, and one for the path with "/".
    if ((found < 0 || !exact(patterns[found], path)) && !path.ends_with('/')) {
        std::string with_slash = std::string(path) + "/";
        int other = best(patterns, method, with_slash);
        // The redirect also beats an inexact match: with "/" and "/members/" in the table,
        // "/members" is taken by "/" only through its rest, so it gets 301 rather than that
        // handler.
        if (other >= 0 && exact(patterns[other], with_slash)) {
            o.status = 301;
            return o;
        }
    }
    if (found >= 0) {
        o.route = found;
        (void)matches(patterns[found], method, path, &o.values);
        return o;
    }
    std::vector<std::string> allowed;
    for (const Pattern& p : patterns) {
        // Passing the pattern's own method leaves only the path to be tested. A pattern without a
        // method that matched the path would already have been chosen above.
        if (p.method.empty() || !matches(p, p.method, path)) continue;
        allowed.emplace_back(p.method);
        if (p.method == "GET") allowed.emplace_back("HEAD");
    }
    std::sort(allowed.begin(), allowed.end());
    // A GET and a HEAD pattern for one path both add HEAD. Sorting first brings equal names
    // together, as unique drops only neighbours.
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    if (allowed.empty()) {
        o.status = 404;
        return o;
    }
    o.status = 405;
    for (const std::string& m : allowed) o.allow += (o.allow.empty() ? "" : ", ") + m;
    return o;
}

}  // namespace routes

namespace {
// The matched pattern's values, views of PATH_INFO as GETENV gives it.
std::vector<std::pair<std::string, std::string>> g_values;
// Both callbacks empty the list; the second overwrites the values first, as their bytes are out of
// reach after clear. Names come from the table and are not wiped.
const bool g_values_enlisted = lifecycle::enlist({[] { g_values.clear(); },
                                                  [] {
                                                      // A path may hold a visitor's text.
                                                      for (auto& [name, value] : g_values)
                                                          os::wipe(value.data(), value.size());
                                                      g_values.clear();
                                                  }});

// The header routines raise once a byte was written, so status and headers must precede the text.
[[noreturn]] void answer(int status, std::string_view text) {
    SETSTATUS(status);
    SETCONTENTTYPE("text/plain");
    SETHEADER("X-Content-Type-Options", "nosniff");
    SENDSTREAM(text);
    QUIT();
}
}  // namespace

void ROUTE(std::initializer_list<Route> table, Site at) {
    CGI_BUILTIN("ROUTE", at);
    std::vector<routes::Pattern> patterns;
    for (const Route& r : table) {
        std::string why;
        std::optional<routes::Pattern> p = routes::parse(r.pattern, &why);
        if (!p || !r.handler)
            RAISE({.GenCode = kGenArgument,
                   .SubCode = kSubRoutePattern,
                   .Description = p ? "Route without a handler" : "Malformed route pattern",
                   .Operation = "ROUTE"});
        // Comparing with the earlier rows covers each pair once. Disjoint patterns and those where
        // one is more specific pass.
        for (const routes::Pattern& q : patterns) {
            routes::Relation rel = routes::compare(*p, q);
            if (rel == routes::Relation::Equivalent || rel == routes::Relation::Overlaps)
                RAISE({.GenCode = kGenArgument,
                       .SubCode = kSubRouteConflict,
                       .Description = "Route patterns in conflict",
                       .Operation = "ROUTE"});
        }
        patterns.push_back(*p);
    }
    std::string method(GETENV("REQUEST_METHOD"));
    std::string path(GETENV("PATH_INFO"));
    routes::Outcome o = routes::choose(patterns, method, path);
    if (o.route >= 0) {
        // The outcome's values are views, possibly into the local `path`, so they are copied to
        // outlive this call, and before the handler can ask for them.
        g_values.clear();
        for (const auto& [name, value] : o.values) g_values.emplace_back(name, value);
        // Each row added one pattern in order, so the index into `patterns` is also the row's.
        table.begin()[o.route].handler();
        return;
    }
    if (o.status == 301) {
        // `path` can be used as received: choose treats an empty path, or one without a leading
        // "/", as "/", which is never redirected. "/app", "/members" and query "x=1" give
        // "/app/members/?x=1".
        std::string location = std::string(GETENV("SCRIPT_NAME")) + path + "/";
        std::string query(GETENV("QUERY_STRING"));
        if (!query.empty()) location += "?" + query;
        REDIRECT(301, location);
        QUIT();
    }
    if (o.status == 405) {
        SETHEADER("Allow", o.allow);
        answer(405, "Method Not Allowed\n");
    }
    answer(404, "404 page not found\n");
}

std::string_view PATHVALUE(std::string_view name) {
    for (const auto& [n, v] : g_values)
        if (n == name) return v;
    // A rest that took nothing also yields an empty view, so the caller cannot tell it from an
    // absent name.
    return {};
}

}  // namespace cgi
