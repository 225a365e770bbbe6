// The route patterns as the library's own units, the tests and the fuzz
// target see them: parsed, compared, matched. Internal: ROUTE and PATHVALUE
// (cgi/response/routes.h) are what programs call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cgi::routes {

enum class Kind { Literal, Wildcard };
struct Segment {
    Kind kind = Kind::Literal;
    std::string_view text;  // the literal, or the wildcard's name
};
struct Pattern {
    std::string_view method;  // empty: every method
    std::vector<Segment> segments;
    bool rest = false;           // the path goes on: a trailing "/" or "{NAME...}"
    std::string_view rest_name;  // NAME of "{NAME...}"; empty for a trailing "/"
};

// Parses `text`; nullopt, with `why` set, when it is no pattern.
std::optional<Pattern> parse(std::string_view text, std::string* why = nullptr);

// How the requests two patterns match relate (Go's pattern relations).
enum class Relation { Equivalent, MoreSpecific, MoreGeneral, Disjoint, Overlaps };
Relation compare(const Pattern& a, const Pattern& b);

// Does `p` match `method` and `path` (a PATH_INFO, empty taken as "/")?
// The wildcards' values go to `values` when it is given.
bool matches(const Pattern& p, std::string_view method, std::string_view path,
             std::vector<std::pair<std::string_view, std::string_view>>* values = nullptr);

// What a table answers a request with.
struct Outcome {
    int route = -1;     // the index of the pattern that serves it, or -1
    int status = 0;     // when none does: 301, 404 or 405
    std::string allow;  // for 405: the Allow field's value
    std::vector<std::pair<std::string_view, std::string_view>> values;
};
// Chooses among `patterns` (parsed and free of conflicts) as ROUTE does.
Outcome choose(const std::vector<Pattern>& patterns, std::string_view method, std::string_view path);

}  // namespace cgi::routes
