// Routes (cgi/response/routes.h): patterns parsed, conflicts refused, and
// requests chosen against the case table written from Go 1.22's ServeMux
// rules (tests/support/route_cases.h); then ROUTE itself answering a request
// through the harness: the handler and its path values, 404, 405 with Allow,
// the trailing-slash redirect, and a table that raises.
#include <gtest/gtest.h>

#include <string>

#include "cgi/cgi.h"
#include "cgi/harness/harness.h"
#include "cgi/response/routes_internal.h"
#include "support/bytes.h"
#include "support/page.h"
#include "support/respond.h"
#include "support/route_cases.h"

using namespace testing_support;
namespace rc = testing_support::route_cases;

namespace {

TEST(RoutePatterns, ParseAsGoDocumentsThem) {
    for (const rc::ParseCase& c : rc::kParse) {
        // Holds the parser's reason for a refusal; the message shows it when a pattern that should
        // be valid is refused.
        std::string why;
        bool parsed = cgi::routes::parse(c.pattern, &why).has_value();
        EXPECT_EQ(parsed, c.valid) << "\"" << c.pattern << "\": " << c.source << (parsed ? "" : " -- " + why);
    }
}

TEST(RoutePatterns, ConflictsAsGoDocumentsThem) {
    using cgi::routes::Relation;
    for (const rc::ConflictCase& c : rc::kConflicts) {
        auto a = cgi::routes::parse(c.a), b = cgi::routes::parse(c.b);
        // The comparison below dereferences both patterns, so a pattern that does not parse ends
        // the test here.
        ASSERT_TRUE(a && b) << c.a << " | " << c.b;
        Relation ab = cgi::routes::compare(*a, *b), ba = cgi::routes::compare(*b, *a);
        // Two patterns conflict when neither takes precedence: they match the same requests, or
        // share some while each also matches others. One being more specific than the other is no
        // conflict.
        bool conflict = ab == Relation::Equivalent || ab == Relation::Overlaps;
        EXPECT_EQ(conflict, c.conflict) << c.a << " | " << c.b << ": " << c.source;
        // The relation read the other way round is its inverse.
        Relation inverse = ab == Relation::MoreSpecific  ? Relation::MoreGeneral
                           : ab == Relation::MoreGeneral ? Relation::MoreSpecific
                                                         : ab;
        EXPECT_EQ(ba, inverse) << c.a << " | " << c.b;
    }
}

// Writes path values as the request table does, in the order given: id 7 and path a/b become
// "id=7;path=a/b", and no values become the empty string.
std::string joined(const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    std::string out;
    for (const auto& [name, value] : values)
        out += (out.empty() ? "" : ";") + std::string(name) + "=" + std::string(value);
    return out;
}

TEST(RoutePatterns, TheTableHoldsNoConflict) {
    std::vector<cgi::routes::Pattern> patterns;
    // Dereferenced without a check, so every entry of kTable must be a valid pattern.
    for (std::string_view t : rc::kTable) patterns.push_back(*cgi::routes::parse(t));
    for (std::size_t i = 0; i < patterns.size(); ++i)
        for (std::size_t j = i + 1; j < patterns.size(); ++j) {
            // Each pair is compared once, in one order; that is enough, because a conflict reads
            // the same both ways round.
            auto rel = cgi::routes::compare(patterns[i], patterns[j]);
            EXPECT_TRUE(rel != cgi::routes::Relation::Equivalent && rel != cgi::routes::Relation::Overlaps)
                << rc::kTable[i] << " | " << rc::kTable[j];
        }
}

TEST(RoutePatterns, RequestsChooseAsGoDocumentsThem) {
    std::vector<cgi::routes::Pattern> patterns;
    for (std::string_view t : rc::kTable) patterns.push_back(*cgi::routes::parse(t));
    for (const rc::RequestCase& c : rc::kRequests) {
        cgi::routes::Outcome o = cgi::routes::choose(patterns, c.method, c.path);
        std::string what = std::string(c.method) + " " + std::string(c.path) + ": " + std::string(c.source);
        // `patterns` was filled in the order of kTable, so the index that choose returns also
        // finds the pattern's text. A negative index means that no route was chosen.
        std::string_view route = o.route >= 0 ? rc::kTable[static_cast<std::size_t>(o.route)] : "";
        EXPECT_EQ(route, c.route) << what;
        // The outcome's status is read only when there is no route; a chosen route counts as 200,
        // the table's mark for a match.
        EXPECT_EQ(o.route >= 0 ? 200 : o.status, c.status) << what;
        EXPECT_EQ(o.allow, c.allow) << what;
        EXPECT_EQ(joined(o.values), c.values) << what;
    }
}

// ROUTE itself, through the harness: what a program's table answers.
void show_member() {
    cgi::SETCONTENTTYPE("text/plain");
    // No pattern has a wildcard called "none", so the expected body, with nothing after the bar,
    // also shows that an unknown name gives an empty value.
    cgi::SEND(std::string("member ") + std::string(cgi::PATHVALUE("id")) + "|" + std::string(cgi::PATHVALUE("none")));
}
void list_files() {
    cgi::SETCONTENTTYPE("text/plain");
    cgi::SEND(std::string("file ") + std::string(cgi::PATHVALUE("path")));
}
void add_member() {
    cgi::SETSTATUS(201);
    cgi::SEND("added");
}

void routed() {
    // The three patterns cover a one-segment wildcard, a subtree (trailing slash) and a wildcard
    // taking the rest of the path, slashes included. The last names no method, so it accepts any.
    cgi::ROUTE({{"GET /members/{id}", show_member}, {"POST /members/", add_member}, {"/files/{path...}", list_files}});
}

// ROUTE matches against `path`, passed as PATH_INFO; the script name /app is no part of the
// patterns and shows only in the redirect's Location.
cgi::harness::TestResponse run(std::string method, std::string path, std::string query = "") {
    return cgi::harness::RUNENTRY(
        routed,
        {.method = std::move(method), .script_name = "/app", .path_info = std::move(path), .query = std::move(query)});
}

// Returns the first header whose name matches exactly, case included, or "(none)", so that an
// absent header can be told from an empty one.
std::string field(const cgi::harness::TestResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "(none)";
}

TEST(Route, AnswersWithTheHandlerOr404Or405OrTheRedirect) {
    auto r = run("GET", "/members/7");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "member 7|\r\n");
    r = run("HEAD", "/members/8");  // the GET route serves HEAD; the server drops the body
    EXPECT_EQ(r.body, "member 8|\r\n");
    r = run("GET", "/files/a/b");
    EXPECT_EQ(r.body, "file a/b\r\n") << r.raw;
    // Two patterns match this path, GET /members/{id} and the subtree POST /members/, so Allow
    // joins their methods, with HEAD added because GET serves it.
    r = run("DELETE", "/members/7");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(field(r, "Allow"), "GET, HEAD, POST");
    EXPECT_EQ(field(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Method Not Allowed\n");
    r = run("GET", "/nowhere");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(field(r, "Allow"), "(none)");
    // Only the form with the trailing slash is registered for POST, so the client is sent there.
    // The Location is built from the script name, the path with its slash, and the query: /app +
    // /members/ + ?a=1.
    r = run("POST", "/members", "a=1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(field(r, "Location"), "/app/members/?a=1");
    r = run("GET", "/members/");  // a wildcard never takes a trailing slash: POST /members/ alone matches the path
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(field(r, "Allow"), "POST");
    // Neither a served request nor a refused method is an error of the program, so nothing may be
    // logged.
    for (const auto& resp : {run("GET", "/members/7"), run("DELETE", "/members/7")}) EXPECT_EQ(resp.log, "");
}

TEST(Route, AMalformedOrConflictingTableRaises) {
    struct Case {
        void (*entry)();
        std::uint16_t sub;
    };
    const Case cases[] = {
        {[] {
             // The brace is never closed, so the pattern cannot be parsed.
             cgi::ROUTE({{"GET /a/{x", add_member}});
         },
         cgi::kSubRoutePattern},
        {[] {
             // The pattern is good but has no handler; this raises the same sub-code as a
             // malformed pattern.
             cgi::ROUTE({{"GET /a", nullptr}});
         },
         cgi::kSubRoutePattern},
        {[] {
             // The first is narrower by method, the second by path: GET /index.html fits both, and
             // neither is more specific, so no order could decide.
             cgi::ROUTE({{"GET /", add_member}, {"/index.html", add_member}});
         },
         cgi::kSubRouteConflict},
        {[] {
             // The same pattern twice conflicts even though the handlers differ.
             cgi::ROUTE({{"/a", add_member}, {"/a", list_files}});
         },
         cgi::kSubRouteConflict},
    };
    for (const Case& c : cases) {
        // Being static, it can be used by the lambda below without a capture. It is assigned on
        // each turn, since an initialiser would run only once.
        static void (*chosen)();
        chosen = c.entry;
        ChildResult r = respond([] { chosen(); });
        EXPECT_TRUE(r.err.starts_with(raised(c.sub, "ROUTE"))) << show(r.err);
        EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
    }
}

}  // namespace
