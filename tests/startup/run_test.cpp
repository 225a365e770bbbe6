// A process that serves many requests (FastCGI mode): nothing one request
// leaves behind reaches the next, whatever way the first one ended. The
// ending, alike as a CGI and as one of many: destructors run, what a
// destructor writes or raises after QUIT, an escaped exception.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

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

// Requests that leave the process in doubt: an exception that is no
// std::exception, and memory exhausted. Each is still answered with the error
// page, then the process ends with status 1 for the server to start a new one.
void throwing_other_request() {
    CGI_ROUTINE("MAIN", Site::current());
    cgi::INITCGI("x@example.org");
    cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
    cgi::SEND("held, then dropped");
    throw 42;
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

TEST(ServeRequest, AnExceptionOfAnotherKindIsAnsweredThenEndsTheProcess) {
    expect_answered_then_ended(throwing_other_request, "Unknown exception  BASE[9100]");
}

TEST(ServeRequest, MemoryExhaustedIsAnsweredThenEndsTheProcess) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer ends a request for 64 TiB itself";
    expect_answered_then_ended(exhausting_request, "Memory exhausted  BASE[9101]");
}

// The one ending of both modes. Each request below runs as a CGI (RUN, one
// request, then the process ends) and as one of many (serve_request, then a
// next request that writes "next"); what it leaves is standard output, the
// error log and the exit status.
enum class Mode { Cgi, Many };

void next_request() {
    cgi::SEND("next");
    cgi::QUIT();
}

ChildResult run_in(Mode mode, void (*request)(), std::vector<std::string> env = {}) {
    static void (*chosen)();
    static Mode chosen_mode;
    chosen = request;
    chosen_mode = mode;
    ChildPlan plan;
    plan.env = std::move(env);
    plan.env.push_back("SCRIPT_NAME=/s");
    plan.body = [] {
        if (chosen_mode == Mode::Cgi) {
            cgi::RUN(chosen);
            ::_exit(3);  // not reached: RUN ends a CGI
        }
        cgi::prepare_process();
        cgi::serve_request(chosen);
        cgi::serve_request(next_request);
        ::_exit(0);
    };
    return run_child(plan);
}

const char* name_of(Mode mode) { return mode == Mode::Cgi ? "as a CGI" : "as one of many"; }

// Marks, on standard error, that a destructor of the program's ran.
struct Marker {
    ~Marker() { (void)!::write(2, "destructor ran\n", 15); }
};

void install_page() {
    cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
}

void quitting_request() {
    CGI_ROUTINE("MAIN", Site::current());
    cgi::INITCGI("x@example.org");
    install_page();
    Marker m;
    cgi::SEND("page");
    cgi::QUIT();
}

void failing_request() {
    CGI_ROUTINE("MAIN", Site::current());
    cgi::INITCGI("x@example.org");
    install_page();
    Marker m;
    cgi::SEND("dropped");
    (void)cgi::join({std::nullopt});
}

void returning_request() {
    CGI_ROUTINE("MAIN", Site::current());
    Marker m;
    cgi::SEND("page");
}

TEST(Ending, DestructorsRunAlikeInBothModes) {
    struct Case {
        void (*request)();
        bool error_page;
    };
    const Case cases[] = {{quitting_request, false}, {failing_request, true}, {returning_request, false}};
    for (Mode mode : {Mode::Cgi, Mode::Many})
        for (const Case& c : cases) {
            ChildResult r = run_in(mode, c.request);
            EXPECT_EQ(r.exit_code, 0) << name_of(mode) << r.err;
            EXPECT_NE(r.err.find("destructor ran\n"), std::string::npos) << name_of(mode) << r.err;
            std::string rest = mode == Mode::Many ? "next\r\n" : "";
            if (c.error_page) {
                EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
                EXPECT_TRUE(r.out.ends_with(std::string(kFooter) + rest)) << name_of(mode) << show(r.out);
            } else {
                EXPECT_EQ(r.out, "page\r\n" + rest) << name_of(mode);
            }
        }
}

// A destructor that runs while QUIT unwinds: the response is complete.
struct WritesAtEnd {
    ~WritesAtEnd() { cgi::SEND("late"); }
};
struct FailsAtEnd {
    ~FailsAtEnd() { (void)cgi::join({std::nullopt}); }
};

void writing_destructor_request() {
    CGI_ROUTINE("MAIN", Site::current());
    install_page();
    WritesAtEnd w;
    cgi::SEND("page");
    cgi::QUIT();
}

void failing_destructor_request() {
    CGI_ROUTINE("MAIN", Site::current());
    install_page();
    FailsAtEnd f;
    cgi::SEND("page");
    cgi::QUIT();
}

void failing_destructor_after_the_error_page() {
    CGI_ROUTINE("MAIN", Site::current());
    install_page();
    FailsAtEnd f;
    cgi::SEND("dropped");
    (void)cgi::join({std::nullopt, "x"});
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
    return n;
}

TEST(Ending, BytesADestructorWritesAfterQuitAreDroppedWithOneLogLine) {
    for (Mode mode : {Mode::Cgi, Mode::Many}) {
        ChildResult r = run_in(mode, writing_destructor_request);
        EXPECT_EQ(r.exit_code, 0) << name_of(mode);
        EXPECT_EQ(r.out, mode == Mode::Cgi ? "page\r\n" : "page\r\nnext\r\n") << name_of(mode);
        EXPECT_EQ(count(r.err, "bytes written after the response ended were dropped, in FWRITE(0), called from SEND"),
                  1u)
            << name_of(mode) << r.err;
    }
}

TEST(Ending, AFailureInADestructorWritesNoSecondPageAndEndsAsTheFirstEndingChose) {
    struct Case {
        void (*request)();
        bool error_page;
    };
    for (Case c : {Case{failing_destructor_request, false}, Case{failing_destructor_after_the_error_page, true}})
        for (Mode mode : {Mode::Cgi, Mode::Many}) {
            ChildResult r = run_in(mode, c.request);
            // As a CGI the status the first ending chose; one of many cannot
            // unwind on from the destructor: the request is finished, the
            // process ends for the server to start another.
            EXPECT_EQ(r.exit_code, mode == Mode::Cgi ? 0 : 1) << name_of(mode);
            if (c.error_page) {
                EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
                EXPECT_TRUE(r.out.ends_with(kFooter)) << show(r.out);
                EXPECT_EQ(count(r.out, "<H2>"), 1u) << show(r.out);
            } else {
                EXPECT_EQ(r.out, "page\r\n") << name_of(mode);
            }
            EXPECT_EQ(count(r.err, ", after the response ended"), 1u) << name_of(mode) << r.err;
        }
}

// A visitor's text in what(): never on the page, escaped in the log line.
void throwing_request() {
    CGI_ROUTINE("MAIN", Site::current());
    cgi::INITCGI("x@example.org");
    install_page();
    Marker m;
    cgi::SEND("held, then dropped");
    throw std::runtime_error("no such member: " + std::string(cgi::GETCGIVALUE("id")));
}

TEST(Ending, AStdExceptionIsAFailureItsTextInTheLogOnlyAndTheProcessGoesOn) {
    for (Mode mode : {Mode::Cgi, Mode::Many}) {
        ChildResult r = run_in(mode, throwing_request, {"REQUEST_METHOD=GET", "QUERY_STRING=id=%3Cscript%3E%0Aevil"});
        EXPECT_EQ(r.exit_code, 0) << name_of(mode) << r.err;
        ASSERT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
        EXPECT_NE(r.out.find("<B>Unhandled exception  BASE[9100]</B><BR>\r\nLlamada desde RUN(0)<BR>"),
                  std::string::npos)
            << show(r.out);
        for (const char* visitor : {"no such member", "script", "evil", "held"})
            EXPECT_EQ(r.out.find(visitor), std::string::npos) << visitor << show(r.out);
        EXPECT_TRUE(r.out.ends_with(std::string(kFooter) + (mode == Mode::Many ? "next\r\n" : ""))) << show(r.out);
        EXPECT_NE(r.err.find("error: Unhandled exception  BASE[9100] in RUN(0); what(): no such member: "
                             "<script>\\x0Aevil\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("destructor ran"), std::string::npos) << r.err;
    }
}

}  // namespace
