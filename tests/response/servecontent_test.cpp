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

// The range rows count on a body of 3000 bytes: bytes=2990- is its last ten, and bytes=3000-
// begins just past the end.
const std::string kPage = page_text(3000);
// Computed from kPage, so it must stay below it: globals in one file are initialised in the order
// they are written.
const std::string kTag = cgi::ETAGOF(kPage);
constexpr const char* kModified = "Sun, 06 Nov 1994 08:49:37 GMT";
// The same instant as kModified in seconds since 1970, the form handed to the Go program. The two
// must change together, or the date rows would compare different pages.
constexpr const char* kModifiedSeconds = "784111777";

// One header set and what each side answers. A head status of 0 means that a HEAD gets the same
// status as a GET. Wherever the two sides differ, for either method, `why` must be set or the test
// fails.
struct Row {
    const char* what;
    std::vector<std::string> headers;   // "Name: value"; "TAG" stands for the page's tag
    int library;                        // the status VALIDATE answers a GET
    int go;                             // the status ServeContent answers a GET
    const char* why = nullptr;          // where they differ: RFC 9110's word on it
    bool ranges = false;                // the program turns ranges on (RANGES)
    int library_head = 0, go_head = 0;  // a HEAD's statuses, where not the GET's
};

// Shared by the range rows where a GET gets the same status from both sides and only the HEAD
// differs.
constexpr const char* kHeadRange =
    "14.2: a server MUST ignore a Range header field received with a method for which range handling is not "
    "defined, and GET is the only one (Go answers a HEAD's range)";

// The values follow the order of Row's fields. "Range, first and last" reads: a GET gets 206 from
// both, the reason for the difference is kHeadRange, ranges are on, and a HEAD gets 200 from the
// library and 206 from Go.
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
    {"Range, first and last", {"Range: bytes=0-9"}, 206, 206, kHeadRange, true, 200, 206},
    {"Range, first to the end", {"Range: bytes=2990-"}, 206, 206, kHeadRange, true, 200, 206},
    {"Range, a suffix", {"Range: bytes=-10"}, 206, 206, kHeadRange, true, 200, 206},
    {"Range, a suffix longer than the body", {"Range: bytes=-5000"}, 206, 206, kHeadRange, true, 200, 206},
    {"Range, last past the end", {"Range: bytes=10-99999"}, 206, 206, kHeadRange, true, 200, 206},
    {"Range, OWS in the list", {"Range: bytes=0-0 , "}, 206, 206, kHeadRange, true, 200, 206},
    {"Range, the unit in capitals",
     {"Range: BYTES=0-0"},
     206,
     416,
     "14.1: range units are compared case-insensitively (Go reads only a lower-case bytes=)",
     true,
     200,
     416},
    {"Range, first past the end", {"Range: bytes=3000-"}, 416, 416, kHeadRange, true, 200, 416},
    {"Range, a suffix of nothing",
     {"Range: bytes=-0"},
     416,
     206,
     "14.1.1: a suffix-range is satisfiable only if its suffix-length is non-zero, and 15.5.17: 416 when no range "
     "is satisfiable (Go answers 206 with Content-Range bytes 3000-2999/3000 and no byte)",
     true,
     200,
     206},
    {"Range, last before first",
     {"Range: bytes=5-2"},
     200,
     416,
     "14.1.2: a last position before the first makes the range invalid, and 14.2: a server MAY ignore a Range with an "
     "invalid ranges-specifier (Go rejects it with 416)",
     true,
     200,
     416},
    {"Range, another unit",
     {"Range: items=0-9"},
     200,
     416,
     "14.2: a server MAY ignore a Range with a range unit it does not support (Go rejects it with 416)",
     true,
     200,
     416},
    {"Range, two ranges",
     {"Range: bytes=0-1,5-6"},
     200,
     206,
     "14.2: a server MAY ignore the Range header field, so several ranges may be answered with the whole "
     "representation (Go answers multipart/byteranges)",
     true,
     200,
     206},
    {"Range, If-Range its tag", {"Range: bytes=0-9", "If-Range: TAG"}, 206, 206, kHeadRange, true, 200, 206},
    {"Range, If-Range another tag", {"Range: bytes=0-9", "If-Range: \"other\""}, 200, 200, nullptr, true},
    {"Range, If-Range its tag weak", {"Range: bytes=0-9", "If-Range: W/TAG"}, 200, 200, nullptr, true},
    {"Range, If-Range its date",
     {"Range: bytes=0-9", std::string("If-Range: ") + kModified},
     206,
     206,
     kHeadRange,
     true,
     200,
     206},
    {"Range, If-Range a later date",
     {"Range: bytes=0-9", "If-Range: Mon, 07 Nov 1994 08:49:37 GMT"},
     200,
     200,
     nullptr,
     true},
    {"Range after a failed precondition", {"Range: bytes=0-9", "If-Match: \"other\""}, 412, 412, nullptr, true},
    {"Range after a 304", {"Range: bytes=0-9", "If-None-Match: TAG"}, 304, 304, nullptr, true},
    {"ranges on, no Range", {}, 200, 200, nullptr, true},
};

std::string with_tag(std::string h) {
    // Replaces each TAG in turn, so W/TAG becomes the weak form of the page's tag. The search
    // starts over from the beginning each time, so kTag itself must not contain the letters TAG.
    for (std::size_t at; (at = h.find("TAG")) != std::string::npos;) h.replace(at, 3, kTag);
    return h;
}

// "If-None-Match: v" as the CGI variable HTTP_IF_NONE_MATCH=v.
std::string cgi_variable(const std::string& header) {
    // The header must contain a colon and a blank, as all those in the table do; the value is
    // taken from two characters after the colon.
    std::size_t colon = header.find(": ");
    std::string name = "HTTP_";
    // Only the name is changed, and the value keeps its case, which the rows on date names and
    // range units depend on. "If-Range: x" becomes HTTP_IF_RANGE=x.
    for (char c : header.substr(0, colon)) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    return name + "=" + header.substr(colon + 2);
}

// One answer's status and the fields compared.
struct Seen {
    int status = 0;
    std::string etag, last_modified, length, range, accept;  // "-": not sent
};

// Answers one row with the library: the headers become CGI variables, a small program sends the
// page, and its output is split into status and fields.
Seen library(const std::string& method, const Row& row) {
    std::vector<std::string> env = {"REQUEST_METHOD=" + method};
    for (const std::string& h : row.headers) env.push_back(cgi_variable(with_tag(h)));
    // Static so that the lambda below can read it without a capture; the assignment is separate
    // because a static's initialiser runs only on the first call.
    static bool ranges;
    ranges = row.ranges;
    Answer a = split_answer(respond_held(
                                [] {
                                    // VALIDATE comes before Last-Modified and the body are given,
                                    // yet the statuses in the table depend on both, so the
                                    // conditions can be settled only once the response is
                                    // complete. The program sets no ETag itself, though the test
                                    // expects the one Go was given.
                                    cgi::VALIDATE();
                                    if (ranges) cgi::RANGES();
                                    cgi::SETHEADER("Last-Modified", kModified);
                                    // The whole page is sent whatever was asked; cutting it to a
                                    // range or dropping it for a 304 is left to the library.
                                    cgi::SENDSTREAM(kPage);
                                },
                                env)
                                .out);
    Seen s;
    // With no header line the status stays 0, which matches no row, so the row fails instead of
    // reading from an empty list.
    if (a.lines.empty()) return s;
    // "Status: " is eight characters long, so "Status: 304 Not Modified" gives 304. The status
    // must be the first header line.
    s.status = std::stoi(a.lines[0].substr(8, 3));
    // An absent field becomes "-", the same mark as in Go's lines, so that two absent fields
    // compare equal.
    s.etag = a.header("ETag").value_or("-");
    s.last_modified = a.header("Last-Modified").value_or("-");
    s.length = a.header("Content-Length").value_or("-");
    s.range = a.header("Content-Range").value_or("-");
    s.accept = a.header("Accept-Ranges").value_or("-");
    // For a partial answer to a GET, the announced length must be the number of bytes that came;
    // if not, "wrong" makes the later comparison with Go's length fail. A HEAD is left out, as its
    // length describes a body that is not sent.
    if (method == "GET" && s.status == 206 && s.length != std::to_string(a.body.size())) s.length = "wrong";
    return s;
}

TEST(ServeContent, EveryDifferenceExplained) {
#ifndef CGI_TEST_SERVECONTENT
    // Without Go there is nothing to compare with, so the test is reported as skipped and not as
    // passed.
    GTEST_SKIP() << "go was not found when the tests were configured: Go's ServeContent is not built";
#else
    TempDir dir;
    std::string file = dir.write("page.html", kPage);
    // One line per request, the method and then each header after a tab: "GET\tRange: bytes=0-9".
    // A header therefore may not contain a tab or a line end.
    std::string requests;
    // Remembers which row and method each line belongs to: the answers carry no name and are
    // matched by position alone. The pointers stay good because kRows is a constant array.
    std::vector<std::pair<const Row*, std::string> > sent;
    for (const Row& row : kRows)
        for (const char* method : {"GET", "HEAD"}) {
            requests += method;
            for (const std::string& h : row.headers) requests += "\t" + with_tag(h);
            requests += "\n";
            sent.emplace_back(&row, method);
        }
    // One Go process answers the whole table, reading the requests from standard input, while the
    // library runs afresh for each request.
    ChildPlan plan;
    // Go is given the same body, tag and modification time that the library's program uses, so a
    // difference can come only from how the conditions are read.
    plan.argv = {CGI_TEST_SERVECONTENT, file, kTag, kModifiedSeconds};
    plan.stdin_pieces = {requests};
    ChildResult go = run_child(plan);
    ASSERT_EQ(go.exit_code, 0) << go.err;
    std::istringstream lines(go.out);
    for (const auto& [row, method] : sent) {
        std::string line;
        // Stops the test, since with a line missing the answers and requests can no longer be
        // paired.
        ASSERT_TRUE(std::getline(lines, line)) << "Go answered fewer requests than were sent";
        std::istringstream fields(line);
        Seen g;
        fields >> g.status;
        // Reading the number stops at the tab after it. If that tab stayed, the tag would read as
        // empty and each later field would be off by one.
        fields.ignore(1);
        std::getline(fields, g.etag, '\t');
        std::getline(fields, g.last_modified, '\t');
        std::getline(fields, g.length, '\t');
        std::getline(fields, g.range, '\t');
        std::getline(fields, g.accept, '\t');
        // The library answers the same row and method here, with its headers as CGI variables in
        // place of Go's request line.
        Seen l = library(method, *row);
        std::string what = std::string(row->what) + ", " + method;
        bool head = method == "HEAD";
        // A HEAD takes its own status where the row has one. For the unit in capitals, a GET
        // expects 206 from the library and 416 from Go, a HEAD 200 and 416.
        int want_go = head && row->go_head ? row->go_head : row->go;
        int want_library = head && row->library_head ? row->library_head : row->library;
        EXPECT_EQ(g.status, want_go) << "Go, " << what;
        EXPECT_EQ(l.status, want_library) << "VALIDATE, " << what;
        // This looks at the statuses the table expects, not at those received, which were checked
        // just above.
        if (want_library != want_go) {
            EXPECT_NE(row->why, nullptr) << what << ": a difference the table does not explain";
            // Answers with different statuses carry different fields, so nothing more is compared
            // for this request.
            continue;
        }
        // The same fields where both answer alike.
        EXPECT_EQ(l.etag, g.etag) << what;
        // The table gives 304 both for a matching tag and for an unchanged date; in either case
        // the tag is sent and the date is left out.
        if (l.status == 304) {
            EXPECT_EQ(l.last_modified, "-") << what << ": no Last-Modified beside an ETag (RFC 9110 15.4.5)";
            EXPECT_EQ(g.last_modified, "-") << what;
        }
        // Length and date are compared only where the page or a part of it is answered; for 412
        // and 416 they are not looked at.
        if (l.status == 200 || l.status == 206) {
            EXPECT_EQ(l.length, g.length) << what;
            EXPECT_EQ(l.last_modified, g.last_modified) << what;
        }
        if (l.status == 206 || l.status == 416) {
            EXPECT_EQ(l.range, g.range) << what;
        }
        // Accept-Ranges only where the program turned ranges on.
        if (l.status == 200 || l.status == 206) {
            // With ranges off, Go's value is set aside and the library must send no such field.
            EXPECT_EQ(l.accept, row->ranges ? g.accept : "-") << what;
        }
    }
#endif
}

}  // namespace
