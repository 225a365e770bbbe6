// Route patterns: a line, a line, and the rest, as two patterns and a path.
// Parsing never fails but by refusing; a pattern is equivalent to itself and
// matches the path made of it (each {NAME} one segment, the rest one more);
// two patterns compare as each other's inverse; a path both match (with a
// method both take) means they are not disjoint, and a path the more
// specific one matches the more general one matches too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/response/routes_internal.h"
#include "property.h"

namespace routes = cgi::routes;
using routes::Relation;

namespace {

std::string_view take_line(std::string_view& input) {
    std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    return line;
}

// A path the pattern matches: its literals, "x" for each {NAME}, "r" for its rest.
std::string witness(const routes::Pattern& p) {
    std::string path;
    for (const routes::Segment& s : p.segments)
        path += "/" + std::string(s.kind == routes::Kind::Literal ? s.text : "x");
    if (p.rest) path += "/r";
    return path.empty() ? "/" : path;
}

Relation inverse(Relation r) {
    return r == Relation::MoreSpecific  ? Relation::MoreGeneral
           : r == Relation::MoreGeneral ? Relation::MoreSpecific
                                        : r;
}

// A method `p` takes: its own, else GET.
std::string_view method_of(const routes::Pattern& a, const routes::Pattern& b) {
    if (!a.method.empty()) return a.method;
    return b.method.empty() ? std::string_view("GET") : b.method;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view first = take_line(input), second = take_line(input), path = input;
    auto a = routes::parse(first);
    auto b = routes::parse(second);
    if (a) {
        prop::check(routes::compare(*a, *a) == Relation::Equivalent, "a pattern not equivalent to itself", first);
        std::string w = witness(*a);
        std::string_view m = a->method.empty() ? std::string_view("GET") : a->method;
        prop::check(routes::matches(*a, m, w), "a pattern does not match its own path", first);
    }
    if (!a || !b) return 0;
    Relation ab = routes::compare(*a, *b);
    prop::check(routes::compare(*b, *a) == inverse(ab), "the relation read back is not its inverse",
                std::string(first) + " | " + std::string(second));
    for (std::string_view method : {method_of(*a, *b), method_of(*b, *a)}) {
        bool in_a = routes::matches(*a, method, path), in_b = routes::matches(*b, method, path);
        if (in_a && in_b) prop::check(ab != Relation::Disjoint, "disjoint patterns match one request", path);
        if (in_a && (ab == Relation::MoreSpecific || ab == Relation::Equivalent))
            prop::check(in_b, "the more general pattern misses a request of the more specific", path);
        if (in_b && (ab == Relation::MoreGeneral || ab == Relation::Equivalent))
            prop::check(in_a, "the more general pattern misses a request of the more specific", path);
    }
    return 0;
}
