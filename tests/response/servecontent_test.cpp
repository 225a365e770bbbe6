// The conditional requests (RFC 9110 13) against an implementation nobody
// here wrote: each header set of the table, sent as GET and as HEAD, goes
// through VALIDATE and through Go's net/http ServeContent (servecontent.go,
// built when go is found) with the same body, ETag and Last-Modified. Each row
// says what both answer; where they differ, the row says which part of RFC
// 9110 each side follows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "support/child.h"
#include "support/held.h"

using namespace testing_support;

namespace {

const std::string kPage = page_text(3000);
const std::string kTag = cgi::ETAGOF(kPage);
constexpr const char* kModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kModifiedSeconds = "784111777";

struct Row {
    const char* what;
    std::vector<std::string> headers;  // "Name: value"; "TAG" stands for the page's tag
    int library;                       // the status VALIDATE answers
    int go;                            // the status ServeContent answers
    const char* why = nullptr;         // where they differ: RFC 9110's word on it
};

const Row kRows[] = {
    {"no conditions", {}, 200, 200},
    {"If-None-Match, its tag", {"If-None-Match: TAG"}, 304, 304},
    {"If-None-Match, its tag weak", {"If-None-Match: W/TAG"}, 304, 304},
    {"If-None-Match, another tag", {"If-None-Match: \"other\""}, 200, 200},
    {"If-None-Match, *", {"If-None-Match: *"}, 304, 304},
    {"If-None-Match, in a list", {"If-None-Match: \"other\", TAG"}, 304, 304},
    {"If-None-Match, no closing quote", {"If-None-Match: \"other"}, 200, 200},
    {"If-Match, its tag", {"If-Match: TAG"}, 200, 200},
    {"If-Match, another tag", {"If-Match: \"other\""}, 412, 412},
    {"If-Match, *", {"If-Match: *"}, 200, 200},
    {"If-Match, its tag weak", {"If-Match: W/TAG"}, 412, 412},
    {"If-Match, in a list", {"If-Match: \"other\", TAG"}, 200, 200},
    {"If-Match, no closing quote", {"If-Match: \"other"}, 412, 412},
    {"If-Unmodified-Since, equal", {std::string("If-Unmodified-Since: ") + kModified}, 200, 200},
    {"If-Unmodified-Since, a second before", {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, 412, 412},
    {"If-Unmodified-Since, a day after", {"If-Unmodified-Since: Mon, 07 Nov 1994 08:49:37 GMT"}, 200, 200},
    {"If-Unmodified-Since, RFC 850 form, before", {"If-Unmodified-Since: Sunday, 06-Nov-94 08:49:36 GMT"}, 412, 412},
    {"If-Unmodified-Since, lower-case names",
     {"If-Unmodified-Since: sun, 06 nov 1994 08:49:36 GMT"},
     200,
     412,
     "5.6.7: day-name and month are case-sensitive, so this is no HTTP-date; 13.1.4: a recipient MUST ignore "
     "If-Unmodified-Since when its value is not a valid HTTP-date (Go reads the names in any case)"},
    {"If-Unmodified-Since, not a date", {"If-Unmodified-Since: yesterday"}, 200, 200},
    {"If-Modified-Since, equal", {std::string("If-Modified-Since: ") + kModified}, 304, 304},
    {"If-Modified-Since, a second before", {"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, 200, 200},
    {"If-Modified-Since, a day after", {"If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT"}, 304, 304},
    {"If-Modified-Since, asctime form", {"If-Modified-Since: Sun Nov  6 08:49:37 1994"}, 304, 304},
    {"If-Modified-Since, RFC 850 form", {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT"}, 304, 304},
    {"If-Modified-Since, not a date", {"If-Modified-Since: yesterday"}, 200, 200},
    {"If-None-Match wins over If-Modified-Since (another tag)",
     {"If-None-Match: \"other\"", "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT"},
     200,
     200},
    {"If-None-Match wins over If-Modified-Since (its tag)",
     {"If-None-Match: TAG", "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT"},
     304,
     304},
    {"If-Match holds, If-None-Match names it", {"If-Match: TAG", "If-None-Match: TAG"}, 304, 304},
    {"If-Match fails first", {"If-Match: \"other\"", "If-None-Match: TAG"}, 412, 412},
    {"If-Unmodified-Since fails first",
     {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT", "If-None-Match: TAG"},
     412,
     412},
    {"If-Match wins over If-Unmodified-Since",
     {"If-Match: TAG", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT"},
     200,
     200},
    {"Range, ranges off",
     {"Range: bytes=0-9"},
     200,
     206,
     "14.2: a server MAY ignore the Range header field; ranges are answered only where the program turns them on"},
};

std::string with_tag(std::string h) {
    for (std::size_t at; (at = h.find("TAG")) != std::string::npos;) h.replace(at, 3, kTag);
    return h;
}

// "If-None-Match: v" as the CGI variable HTTP_IF_NONE_MATCH=v.
std::string cgi_variable(const std::string& header) {
    std::size_t colon = header.find(": ");
    std::string name = "HTTP_";
    for (char c : header.substr(0, colon)) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    return name + "=" + header.substr(colon + 2);
}

// One answer's status and the fields compared.
struct Seen {
    int status = 0;
    std::string etag, last_modified, length;  // "-": not sent
};

Seen library(const std::string& method, const std::vector<std::string>& headers) {
    std::vector<std::string> env = {"REQUEST_METHOD=" + method};
    for (const std::string& h : headers) env.push_back(cgi_variable(with_tag(h)));
    Answer a = split_answer(respond_held(
                                [] {
                                    cgi::VALIDATE();
                                    cgi::SETHEADER("Last-Modified", kModified);
                                    cgi::SENDSTREAM(kPage);
                                },
                                env)
                                .out);
    Seen s;
    if (a.lines.empty()) return s;
    s.status = std::stoi(a.lines[0].substr(8, 3));
    s.etag = a.header("ETag").value_or("-");
    s.last_modified = a.header("Last-Modified").value_or("-");
    s.length = a.header("Content-Length").value_or("-");
    return s;
}

TEST(ServeContent, EveryDifferenceExplained) {
#ifndef CGI_TEST_SERVECONTENT
    GTEST_SKIP() << "go was not found when the tests were configured: Go's ServeContent is not built";
#else
    TempDir dir;
    std::string file = dir.write("page.html", kPage);
    std::string requests;
    std::vector<std::pair<const Row*, std::string> > sent;
    for (const Row& row : kRows)
        for (const char* method : {"GET", "HEAD"}) {
            requests += method;
            for (const std::string& h : row.headers) requests += "\t" + with_tag(h);
            requests += "\n";
            sent.emplace_back(&row, method);
        }
    ChildPlan plan;
    plan.argv = {CGI_TEST_SERVECONTENT, file, kTag, kModifiedSeconds};
    plan.stdin_pieces = {requests};
    ChildResult go = run_child(plan);
    ASSERT_EQ(go.exit_code, 0) << go.err;
    std::istringstream lines(go.out);
    for (const auto& [row, method] : sent) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "Go answered fewer requests than were sent";
        std::istringstream fields(line);
        Seen g;
        fields >> g.status;
        fields.ignore(1);
        std::getline(fields, g.etag, '\t');
        std::getline(fields, g.last_modified, '\t');
        std::getline(fields, g.length, '\t');
        Seen l = library(method, row->headers);
        std::string what = std::string(row->what) + ", " + method;
        EXPECT_EQ(g.status, row->go) << "Go, " << what;
        EXPECT_EQ(l.status, row->library) << "VALIDATE, " << what;
        if (row->library != row->go) {
            EXPECT_NE(row->why, nullptr) << what << ": a difference the table does not explain";
            continue;
        }
        // The same fields where both answer alike.
        EXPECT_EQ(l.etag, g.etag) << what;
        if (l.status == 304) {
            EXPECT_EQ(l.last_modified, "-") << what << ": no Last-Modified beside an ETag (RFC 9110 15.4.5)";
            EXPECT_EQ(g.last_modified, "-") << what;
        }
        if (l.status == 200) {
            EXPECT_EQ(l.length, g.length) << what;
            EXPECT_EQ(l.last_modified, g.last_modified) << what;
        }
    }
#endif
}

}  // namespace
