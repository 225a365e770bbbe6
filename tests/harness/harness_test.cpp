// The test harness: each fault of the fixture programs is reported, and the
// cookie page comes back byte for byte whichever way the harness runs it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/page.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/harness/harness.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/page.h"
#include "support/program.h"

using namespace cgi::harness;
using namespace testing_support;

namespace {

struct FaultCase {
    const char* mode;   // the fixture's argument
    const char* error;  // what the harness reports ("" : nothing)
};

TEST(TestHarness, ReportsTheFaultsOfACgiResponse) {
    const FaultCase cases[] = {
        {"sound", ""},
        {"status", "a malformed Status: \"2000 OK\""},
        {"unended", "a header block without its empty line"},
        {"duplicate", "Content-Type given twice"},
    };
    for (const FaultCase& c : cases) {
        TestResponse r = RUNCGI(FIXTURE_CGI_BIN, {.args = {c.mode}});
        EXPECT_EQ(r.error, c.error) << c.mode;
        EXPECT_EQ(r.exit_status, 0) << c.mode;
    }
}

// A program that answers without reading its body: the harness takes the
// answer, and the closed pipe does not end the test process.
TEST(TestHarness, TakesTheAnswerOfAProgramThatLeavesItsBodyUnread) {
    TestResponse r =
        RUNCGI(FIXTURE_CGI_BIN, {.body = std::string(1 << 20, 'b'), .content_type = "text/plain", .args = {"unread"}});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body, "x");
}

TEST(TestHarness, ReportsTheFaultsOfFastCgiRecords) {
    const FaultCase cases[] = {
        {"sound", ""},
        {"length", "a FastCGI END_REQUEST record of length 5, not 8"},
        {"cut", "a FastCGI record of length 100 cut short at 45 bytes"},
        {"version", "a FastCGI record of version 2"},
        {"noend", "the connection closed without END_REQUEST"},
    };
    for (const FaultCase& c : cases) {
        TestResponse r = RUNFASTCGI(FIXTURE_FASTCGI_BIN, {.args = {c.mode}, .timeout_ms = 10000});
        EXPECT_EQ(r.error, c.error) << c.mode;
        if (!*c.error) {
            EXPECT_EQ(r.body, "x");
        }
    }
}

// Responses the parser refuses, and what it says.
TEST(TestHarness, ParserRefusesMalformedResponses) {
    const FaultCase cases[] = {
        {"Status: 200 OK\r\nStatus: 200 OK\r\nContent-Type: text/plain\r\n\r\n", "Status given twice"},
        {"Status: 20x OK\r\nContent-Type: text/plain\r\n\r\n", "a malformed Status: \"20x OK\""},
        {"Status: 200OK\r\nContent-Type: text/plain\r\n\r\n", "a malformed Status: \"200OK\""},
        {"Status: 099 Low\r\nContent-Type: text/plain\r\n\r\n", "a bad status code: 099"},
        {"Status: 302 Found\r\nLocation: /a\r\nLocation: /b\r\n\r\n", "Location given twice"},
        {"Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nab", "Content-Length 3 for a body of 2 bytes"},
        {"Content-Type: text/plain\r\n folded\r\n\r\n", "a header line that is not a field: \" folded\""},
        {"X-A: 1\r\n\r\n", "no Content-Type, Location or Status"},
        {"Status: 200 OK\r\n\r\nbody", "a body without a Content-Type"},
        {"Set-Cookie: novalue\r\nContent-Type: text/plain\r\n\r\n", "a Set-Cookie field without '=': novalue"},
        {"", "no header block"},
        // Sound: list-valued fields may repeat, a Location alone is 302.
        {"Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Type: text/plain\r\n\r\n", ""},
        {"Location: /elsewhere\n\n", ""},
    };
    for (const FaultCase& c : cases) EXPECT_EQ(PARSERESPONSE(c.mode).error, c.error) << show(c.mode);
    EXPECT_EQ(PARSERESPONSE("Location: /elsewhere\n\n").status, 302);
}

const std::string kCookie = "CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2";
const Shown kShown = {{"CONTADOR", "3"}, {"VISTAS", "7"}, {"fendur", "hola amigo!"}, {"HPID", "A1B2"}};

TestRequest cookie_request(const std::string& cwd = "") {
    return {.script_name = std::string(kScriptName), .headers = {{"Cookie", kCookie}}, .cwd = cwd};
}

// The response as the cookie page's checks read it.
void expect_cookie_page(const TestResponse& r, std::string_view uno) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(show(r.raw), show(cookie_page(kShown, kCookie, uno)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(HEADER(r, "content-type"), "text/html");
    const TestCookie* set = COOKIE(r, "XFENDUR");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->value, "vumo ");
    EXPECT_EQ(r.log, "");
}

TEST(TestHarness, RunsTheCookiePageInProcess) {
    ::setenv("HARNESS_KEPT", "1", 1);
    ::unsetenv("REQUEST_METHOD");
    expect_cookie_page(RUNENTRY([] { MAIN(); }, cookie_request()), "");
    // QUIT ended the request, not this process, and ends the process again
    // after; the environment is as it was.
    EXPECT_FALSE(cgi::serving_many_requests());
    EXPECT_STREQ(std::getenv("HARNESS_KEPT"), "1");
    EXPECT_EQ(std::getenv("REQUEST_METHOD"), nullptr);
    ::unsetenv("HARNESS_KEPT");
}

TEST(TestHarness, RunsTheCookiePageAsACgi) {
    TempDir dir;
    dir.write("UNO", "<BODY>\r\n");
    TestResponse r = RUNCGI(COOKIE_REPORT_BIN, cookie_request(dir.path()));
    expect_cookie_page(r, "<BODY>\r\n");
    EXPECT_EQ(r.exit_status, 0);
}

TEST(TestHarness, RunsTheCookiePageAsFastCgi) {
    TempDir dir;
    dir.write("UNO", "<BODY>\r\n");
    expect_cookie_page(RUNFASTCGI(COOKIE_REPORT_BIN, cookie_request(dir.path())), "<BODY>\r\n");
    // A parameter longer than 127 bytes (a four-byte length) leaves the page as it is.
    TestRequest long_param = cookie_request(dir.path());
    long_param.headers.push_back({"X-Long", std::string(300, 'y')});
    expect_cookie_page(RUNFASTCGI(COOKIE_REPORT_BIN, long_param), "<BODY>\r\n");
}

// A body over several STDIN records reaches the program whole: examples/hello
// greets a name of 200000 bytes, each way the harness runs it.
TEST(TestHarness, SendsALargeBodyWhole) {
    const std::string name(200000, 'x');
    TestRequest request{.method = "POST", .form = {{"name", name}}};
    TestResponse cgi = RUNCGI(HELLO_BIN, request);
    EXPECT_EQ(cgi.error, "");
    EXPECT_EQ(cgi.body, "Hola " + name + "\r\n");
    TestResponse fcgi = RUNFASTCGI(HELLO_BIN, request);
    EXPECT_EQ(fcgi.error, "");
    EXPECT_EQ(fcgi.body, "Hola " + name + "\r\n");
}

// What the harness builds: the variables a server sets, and each kind of body.
TEST(TestHarness, BuildsTheRequest) {
    BuiltRequest b = BUILDREQUEST({.method = "POST",
                                   .path_info = "/x",
                                   .query = "q=1",
                                   .headers = {{"Accept-Language", "es"}},
                                   .cookies = {{"a", "1"}, {"b", "2"}},
                                   .form = {{"name",
                                             "Mar\xc3\xad"
                                             "a &"}}});
    auto var = [&](std::string_view name) {
        for (const Field& f : b.env)
            if (f.first == name) return f.second;
        return std::string("(unset)");
    };
    EXPECT_EQ(b.body, "name=Mar%C3%ADa%20%26");
    EXPECT_EQ(var("CONTENT_LENGTH"), "21");
    EXPECT_EQ(var("CONTENT_TYPE"), "application/x-www-form-urlencoded");
    EXPECT_EQ(var("HTTP_ACCEPT_LANGUAGE"), "es");
    EXPECT_EQ(var("HTTP_COOKIE"), "a=1; b=2");
    EXPECT_EQ(var("PATH_INFO"), "/x");
    EXPECT_EQ(var("REQUEST_URI"), "/cgi-bin/program/x?q=1");
    BuiltRequest m = BUILDREQUEST(
        {.method = "POST",
         .parts = {{.name = "f", .data = "harness-boundary-0", .filename = "a.txt", .content_type = "text/plain"}}});
    EXPECT_EQ(m.body,
              "--harness-boundary-1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
              "Content-Type: text/plain\r\n\r\nharness-boundary-0\r\n--harness-boundary-1--\r\n");
}

}  // namespace
