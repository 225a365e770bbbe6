// A process that serves many requests (FastCGI mode): nothing one request
// leaves behind reaches the next, whatever way the first one ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cgi/cgi.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/request/decode_internal.h"
#include "cgi/startup/serve_internal.h"
#include "support/build.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/page.h"

using namespace testing_support;
using cgi::Site;

namespace {

using Fn = void (*)(const cgi::ErrorRecord&);

// The first request: decodes, installs the error page, then fails inside a
// routine of its own, so that a handler is active and levels are open when
// the request ends.
void first_request() {
    CGI_ROUTINE("MAIN", Site::current());
    cgi::INITCGI("first@example.org");
    cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
    (void)cgi::GETCOOKIEVALUE("a");
    (void)cgi::FORMTABLE();
    cgi::Level inner("INNER", cgi::LevelKind::Routine, Site::current());
    (void)cgi::join({std::nullopt});
}

// The second request looks at what it starts with, before its own INITCGI,
// and writes one line per fact that is wrong.
void second_request() {
    std::string wrong;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) wrong += std::string(what) + ";";
    };
    expect(cgi::INNERMOST() == nullptr, "a level survived");
    expect(cgi::ACTIVEHANDLERS() == 0, "a handler is still active");
    expect(!cgi::CONTACTADDRESS().has_value(), "the contact address survived");
    expect(cgi::COOKIETABLE().empty() && cgi::FORMTABLE().empty(), "a table survived");
    expect(cgi::GETCOOKIEVALUE("a").empty() && cgi::GETCGIVALUE("q").empty(), "a lookup found the last request");
    expect(cgi::CFIRSTCHAR.empty(), "CFIRSTCHAR survived");
    cgi::FailureHandler slot = cgi::INSTALLHANDLER(cgi::FailureHandler{});
    expect(slot.target<Fn>() != nullptr && *slot.target<Fn>() == &cgi::DEFAULTHANDLER, "the handler survived");
    cgi::SEND(wrong.empty() ? "clean" : wrong);
    cgi::QUIT();
}

TEST(ServeRequest, NothingOfARequestReachesTheNext) {
    ChildPlan plan;
    plan.env = {"REQUEST_METHOD=GET", "QUERY_STRING=q=1", "HTTP_COOKIE=;a=1", "SCRIPT_NAME=/s"};
    plan.body = [] {
        cgi::serve_request(first_request);
        // The next request arrives without a query string or cookies.
        ::unsetenv("QUERY_STRING");
        ::unsetenv("HTTP_COOKIE");
        cgi::serve_request(second_request);
        ::_exit(0);
    };
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
    EXPECT_TRUE(r.out.ends_with(std::string(kFooter) + "clean\r\n")) << show(r.out);
    EXPECT_NE(r.out.find("first@example.org"), std::string::npos);
}

// Requests that leave the process in doubt: an exception nothing caught, and
// memory exhausted. Each is still answered with the error page, then the
// process ends with status 1 for the server to start a new one.
void throwing_request() {
    CGI_ROUTINE("MAIN", Site::current());
    cgi::INITCGI("x@example.org");
    cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
    cgi::SEND("held, then dropped");
    throw std::runtime_error("boom");
}

void exhausting_request() {
    CGI_ROUTINE("MAIN", Site::current());
    cgi::INITCGI("x@example.org");
    cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
    std::string huge(std::size_t{1} << 46, 'x');
    cgi::SEND(huge);
}

// Runs `request` as one request of a process that serves many; checks that it
// is answered with the error page showing `message`, then ends with status 1.
void expect_answered_then_ended(void (*request)(), const std::string& message) {
    static void (*chosen)();
    chosen = request;
    ChildPlan plan;
    plan.env = {"SCRIPT_NAME=/s"};
    plan.body = [] {
        cgi::prepare_process();
        cgi::serve_request(chosen);
        ::_exit(0);  // not reached: the process ends after the page
    };
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
    EXPECT_NE(r.out.find("<B>" + message + "</B>"), std::string::npos) << show(r.out);
    EXPECT_TRUE(r.out.ends_with(kFooter)) << show(r.out);
}

TEST(ServeRequest, AnEscapedExceptionIsAnsweredThenEndsTheProcess) {
    expect_answered_then_ended(throwing_request, "boom  BASE[9100]");
}

TEST(ServeRequest, MemoryExhaustedIsAnsweredThenEndsTheProcess) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer ends a request for 64 TiB itself";
    expect_answered_then_ended(exhausting_request, "Memory exhausted  BASE[9101]");
}

}  // namespace
