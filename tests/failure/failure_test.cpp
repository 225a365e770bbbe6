// Failures: the message text, the error page line by line, the call trace it
// lists, the handler slot, the default handler's answer whatever was held or
// sent, nested failures and the ends of the process.
#include <gtest/gtest.h>

#include <stdexcept>

#include <sys/resource.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "cgi/ground/trace_internal.h"
#include "support/build.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/page.h"

using namespace testing_support;
using cgi::Site;

namespace {

// Lines of the statements that fail, recorded where they stand; running the
// routines with `run` false records the lines without failing.
unsigned g_main_line = 0;
unsigned g_outer_line = 0;

void throwing_routine(bool run, Site at = Site::current()) {
    CGI_ROUTINE("THROWER", at);
    // A throw is no call: the routine marks its line itself.
    // The line records its own number beside the call it names.
    // clang-format off
    g_outer_line = __LINE__; cgi::MOVELINE(Site::current()); if (run) throw std::runtime_error("<boom> & \"bang\"");
    // clang-format on
}

void outer_routine(bool run, Site at = Site::current()) {
    CGI_ROUTINE("OUTER", at);
    // The line records its own number beside the call it names.
    // clang-format off
    g_outer_line = __LINE__; if (run) (void)cgi::join({"a", std::nullopt});
    // clang-format on
}

void nested_handler(const cgi::ErrorRecord&) {
    cgi::Level self("NESTED", cgi::LevelKind::Routine, Site::current());
    (void)cgi::join({std::nullopt});
}

enum class Fault { Operator, InnerRoutine, SendFile, Send, Throw, Nested, Returns };

void returning_handler(const cgi::ErrorRecord&) {}

void fail(Fault fault, bool run) {
    // Each line records its own number beside the call it names.
    // clang-format off
    switch (fault) {
        case Fault::Operator:
        case Fault::Nested:
        case Fault::Returns:
            g_main_line = __LINE__; if (run) (void)cgi::join({std::nullopt, "x"});
            break;
        case Fault::InnerRoutine:
            g_main_line = __LINE__; outer_routine(run);
            break;
        case Fault::SendFile:
            g_main_line = __LINE__; if (run) cgi::SENDFILE(std::nullopt);
            break;
        case Fault::Send:
            g_main_line = __LINE__; if (run) cgi::SEND(std::nullopt);
            break;
        case Fault::Throw:
            g_main_line = __LINE__; throwing_routine(run);
            break;
    }
    // clang-format on
}

// A stand-in for the program's MAIN: decodes, installs a handler, fails. The
// failing statements stand in `fail`, which therefore shows as MAIN's own code.
void test_main(Fault fault, Site at = Site::current()) {
    CGI_ROUTINE("MAIN", at);
    cgi::INITCGI("ADDR");
    if (fault == Fault::Nested)
        cgi::INSTALLHANDLER(cgi::BLOCK(nested_handler));
    else if (fault == Fault::Returns)
        cgi::INSTALLHANDLER(returning_handler);
    else
        cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
    cgi::SEND("before");
    fail(fault, true);
    cgi::SEND("never");
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i; (i = s.find("\r\n", start)) != std::string::npos; start = i + 2)
        out.push_back(s.substr(start, i - start));
    if (start < s.size()) out.push_back(s.substr(start) + "(no CR LF)");
    return out;
}

// The error page of these runs, line by line.
std::vector<std::string> page(const std::string& message, const std::vector<std::string>& trace,
                              const std::string& script = "/scripts/page", const std::string& addr = "ADDR") {
    return lines(error_page(script, message, trace, addr));
}

std::string at(const char* name, unsigned line) { return std::string(name) + "(" + std::to_string(line) + ")"; }

ChildResult run_fault(Fault fault, std::string stdout_file = "",
                      std::vector<std::string> env = {"SCRIPT_NAME=/scripts/page"}) {
    ChildPlan plan;
    plan.env = std::move(env);
    plan.stdout_file = std::move(stdout_file);
    static Fault chosen;
    chosen = fault;
    plan.body = [] {
        // RUN prepares the process as the program's start-up does.
        cgi::RUN([] { test_main(chosen); });
    };
    return run_child(plan);
}

TEST(ErrorPage, OperatorInMainListsMainAlone) {
    ChildResult r = run_fault(Fault::Operator);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    fail(Fault::Operator, false);
    unsigned line = g_main_line;
    // What the page held before the failure is dropped: the response is the error page alone.
    auto got = lines(r.out);
    EXPECT_EQ(got, page("Argument error + BASE[1081]", {at("MAIN", line)})) << show(r.out);
    // One line for the server's log names the message and where it was raised.
    std::string log = ": error: Argument error + BASE[1081] in " + at("MAIN", line) + "\n";
    std::string err = unplaced(r.err);
    EXPECT_TRUE(err.ends_with(log) && err.find('\n') == err.size() - 1) << r.err;
}

// Each fault, the trace the page must list (innermost first). "NAME@" stands at
// the recorded line of the failing statement; "NAME?" at a line in the
// library's own source, which must merely be above 0.
struct TraceCase {
    Fault fault;
    const char* message;
    std::vector<std::string> levels;
};

TEST(ErrorPage, ListsTheChainOfActiveRoutines) {
    const TraceCase cases[] = {
        {Fault::InnerRoutine, "Argument error + BASE[1081]", {"OUTER@", "MAIN@"}},
        {Fault::SendFile, "Argument error FOPEN BASE[2021]", {"FOPEN(0)", "SENDFILE?", "MAIN@"}},
        {Fault::Send, "Argument error FWRITE BASE[2022]", {"FWRITE(0)", "SEND?", "MAIN@"}},
        // The entry's frames unwound: the failure stands at RUN's level, and
        // what() (its text may be a visitor's) is left off the page.
        {Fault::Throw, "Unhandled exception  BASE[9100]", {"RUN(0)"}},
    };
    for (const TraceCase& c : cases) {
        fail(c.fault, false);  // records the lines
        ChildResult r = run_fault(c.fault);
        EXPECT_EQ(r.exit_code, 0) << c.message;
        auto got = lines(r.out);
        ASSERT_GT(got.size(), 7u) << show(r.out);
        EXPECT_EQ(got[5], std::string("<B>") + c.message + "</B><BR>");
        std::vector<std::string> trace;
        for (std::size_t i = 6; i < got.size() && got[i].starts_with("Llamada desde "); ++i)
            trace.push_back(got[i].substr(14, got[i].size() - 14 - 4));
        ASSERT_EQ(trace.size(), c.levels.size()) << show(r.out);
        for (std::size_t i = 0; i < trace.size(); ++i) {
            std::string want = c.levels[i];
            if (want.back() == '@') {
                want.pop_back();
                want = at(want.c_str(), want == "MAIN" ? g_main_line : g_outer_line);
            }
            if (want.back() == '?') {
                std::string name = want.substr(0, want.size() - 1);
                ASSERT_TRUE(trace[i].starts_with(name + "(")) << trace[i];
                EXPECT_GT(std::stoul(trace[i].substr(name.size() + 1)), 0u) << trace[i];
            } else {
                EXPECT_EQ(trace[i], want);
            }
        }
        // The rest of the page follows the trace unchanged.
        std::vector<std::string> tail(got.end() - 5, got.end());
        auto expected = page("", {});
        EXPECT_EQ(tail, std::vector<std::string>(expected.end() - 5, expected.end()));
    }
}

TEST(ErrorPage, IntoARegularFileHoldsThePageAlone) {
    TempDir dir;
    std::string file = dir.write("out", std::string(5000, 'o'));  // longer than the page
    ChildResult r = run_fault(Fault::Operator, file);
    EXPECT_EQ(r.exit_code, 0);
    fail(Fault::Operator, false);
    EXPECT_EQ(lines(r.out), page("Argument error + BASE[1081]", {at("MAIN", g_main_line)})) << show(r.out);
}

TEST(ErrorPage, EscapesTheScriptNameAndShowsThePlaceholder) {
    ChildPlan plan;
    plan.env = {"SCRIPT_NAME=/x\"><script>'"};
    plan.body = [] {
        cgi::RUN([] {
            CGI_ROUTINE("MAIN", Site::current());
            cgi::INITCGI();
            cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
            (void)cgi::join({std::nullopt});
        });
    };
    auto got = lines(run_child(plan).out);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[3], "<H2>Error en /x&quot;&gt;&lt;script&gt;&#39;</H2>");
    EXPECT_EQ(got[10], page("", {"MAIN(1)"}, "", CGI_TEST_PLACEHOLDER)[10]);

    plan.env = {};
    got = lines(run_child(plan).out);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[3], "<H2>Error en </H2>");
    EXPECT_EQ(got[3].size(), 18u);
}

TEST(MessageText, CodePartFollowsSubSystemThenOsCode) {
    struct Case {
        const char* description;
        const char* operation;
        const char* subsystem;
        std::uint16_t subcode, oscode;
        const char* message;
    };
    const Case cases[] = {
        {"Argument error", "+", "BASE", 1081, 0, "Argument error + BASE[1081]"},
        {"Argument error", "", "BASE", 1081, 0, "Argument error  BASE[1081]"},
        {"Open error", "FOPEN", "BASE", 2021, 5, "Open error FOPEN BASE[2021]"},
        {"Open error", "FOPEN", "", 0, 5, "Open error FOPEN OS Code [5]"},
        {"Open error", "FOPEN", " \t", 7, 5, "Open error FOPEN OS Code [5]"},
        {"Open error", "FOPEN", "", 0, 0, "Open error FOPEN "},
        {"X", "Y", "DB", 0, 65535, "X Y DB[0]"},
    };
    for (const Case& c : cases) {
        cgi::ErrorRecord r;
        r.Description = c.description;
        r.Operation = c.operation;
        r.SubSystem = c.subsystem;
        r.SubCode = c.subcode;
        r.OsCode = c.oscode;
        EXPECT_EQ(cgi::MESSAGETEXT(r), c.message);
    }
}

TEST(ErrorRecord, StartsWithTheInitialValues) {
    cgi::ErrorRecord r;
    EXPECT_EQ(std::any_cast<int>(r.Args), 0);
    EXPECT_FALSE(r.CanDefault || r.CanRetry || r.CanSubstitute);
    EXPECT_FALSE(r.Cargo.has_value());
    EXPECT_TRUE(r.Description.empty() && r.FileName.empty() && r.Operation.empty() && r.SubSystem.empty());
    EXPECT_EQ(r.GenCode + r.OsCode + r.Severity + r.SubCode + r.Tries, 0);
}

TEST(GeneralCodes, DescribeEachCode) {
    const std::pair<int, const char*> cases[] = {
        {0, "Unknown error"},
        {1, "Argument error"},
        {8, "Operation too complex"},
        {9, ""},
        {10, ""},
        {11, "Memory low"},
        {18, "Alias already in use"},
        {19, ""},
        {20, "Create error"},
        {25, "Print error"},
        {26, ""},
        {29, ""},
        {30, "Operation not supported"},
        {41, "Lock Failure"},
        {42, ""},
        {45, ""},
        {46, "array access"},
        {50, "conditional"},
        {51, ""},
        {-1, ""},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(cgi::GENDESCRIPTION(code), text) << code;
}

void handler_a(const cgi::ErrorRecord&) {}
void handler_b(const cgi::ErrorRecord&) {}
using Fn = void (*)(const cgi::ErrorRecord&);

TEST(HandlerSlot, InstallReturnsThePreviousHandler) {
    cgi::FailureHandler first = cgi::INSTALLHANDLER(handler_a);
    EXPECT_NE(first.target<Fn>(), nullptr);  // the default handler
    EXPECT_EQ(*cgi::INSTALLHANDLER(handler_b).target<Fn>(), &handler_a);
    EXPECT_EQ(*cgi::INSTALLHANDLER(cgi::FailureHandler{}).target<Fn>(), &handler_b);  // no routine: unchanged
    EXPECT_EQ(*cgi::INSTALLHANDLER(first).target<Fn>(), &handler_b);
}

TEST(DefaultHandler, AnswersTheBare500AndReportsOneLogLine) {
    ChildPlan plan;
    plan.body = [] {
        cgi::RUN([] {
            CGI_ROUTINE("MAIN", Site::current());
            cgi::INITCGI("x");
            cgi::SENDFILE(std::nullopt);
        });
    };
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.exit_code, 0);
    // A failure before the program's handler says so (HTTP 500, no page).
    EXPECT_EQ(r.out, cgi::kDefaultHandlerHead);
    EXPECT_NE(r.err.find(": error: Argument error FOPEN BASE[2021] in FOPEN(0), called from SENDFILE("),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Where a failure was raised: RAISE names its own statement in the log line
// (a page never), and a routine that raises stands in the trace at the
// caller's line, never at the caller's caller's.
unsigned g_raise_line = 0;
unsigned g_call_line = 0;

void own_check(bool run = true, Site at = Site::current()) {
    CGI_ROUTINE("OWNCHECK", at);
    // clang-format off
    g_raise_line = __LINE__; if (run) cgi::RAISE({.SubSystem = "APP", .SubCode = 7, .Description = "Own check"});
    // clang-format on
}

void bounds_the_wrong_way(bool run = true, Site at = Site::current()) {
    CGI_ROUTINE("HELPER", at);
    // clang-format off
    g_call_line = __LINE__; if (run) (void)cgi::INTVALUE("n", 5, 1, 0);
    // clang-format on
}

TEST(RaisedAt, TheLogLineNamesTheRaiseAndTheTraceTheCallersLine) {
    struct Case {
        void (*entry)();
        std::string page_message;
        std::string log_middle;  // after "error: ", before "; raised at "
        std::string raised_at;   // FILE, or FILE:LINE
    };
    static void (*chosen)();
    const Case cases[] = {
        {[] {
             CGI_ROUTINE("MAIN", Site::current());
             cgi::INITCGI("x");
             cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
             own_check();
         },
         "Own check  APP[7]", "Own check  APP[7] in OWNCHECK(0)", "failure_test.cpp:"},
        {[] {
             CGI_ROUTINE("MAIN", Site::current());
             cgi::INITCGI("x");
             cgi::INSTALLHANDLER(cgi::BLOCK([](const cgi::ErrorRecord& r) { cgi::ERRORCGI(r); }));
             bounds_the_wrong_way();
         },
         "Argument error PARSEINT BASE[2201]", "Argument error PARSEINT BASE[2201] in PARSEINT(0)",
         "cgi/request/fields.cpp:"},
    };
    own_check(false);  // records the lines
    bounds_the_wrong_way(false);
    for (const Case& c : cases) {
        chosen = c.entry;
        ChildPlan plan;
        plan.env = {"SCRIPT_NAME=/s"};
        plan.body = [] { cgi::RUN(chosen); };
        ChildResult r = run_child(plan);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("<B>" + c.page_message + "</B>"), std::string::npos) << show(r.out);
        EXPECT_EQ(r.out.find("raised at"), std::string::npos) << show(r.out);
        std::size_t at = r.err.find("error: " + c.log_middle + "; raised at " + c.raised_at);
        ASSERT_NE(at, std::string::npos) << r.err;
        if (c.raised_at == "failure_test.cpp:") {
            EXPECT_NE(r.err.find("failure_test.cpp:" + std::to_string(g_raise_line) + "\n"), std::string::npos)
                << "line " << g_raise_line << ": " << r.err;
        }
        // The routine that raised stands at its caller's line in the trace.
        if (c.raised_at == "cgi/request/fields.cpp:") {
            EXPECT_NE(
                r.out.find("Llamada desde PARSEINT(0)<BR>\r\nLlamada desde INTVALUE(0)<BR>\r\nLlamada desde HELPER(" +
                           std::to_string(g_call_line) + ")<BR>"),
                std::string::npos)
                << show(r.out);
        }
    }
}

// A failure before the program installs its handler, after `before` held or
// sent part of the response.
ChildResult fail_early(void (*before)()) {
    ChildPlan plan;
    static void (*chosen)();
    chosen = before;
    plan.body = [] {
        cgi::RUN([] {
            CGI_ROUTINE("MAIN", Site::current());
            cgi::INITCGI("x");
            chosen();
            cgi::SENDFILE(std::nullopt);
            cgi::SEND("never");
        });
    };
    return run_child(plan);
}

TEST(DefaultHandler, NothingSentAnswersTheBare500) {
    for (auto before : {+[] {},
                        +[] {
                            cgi::SENDSTATUS();
                            cgi::SEND("");
                            cgi::SEND("held");
                        },
                        +[] {
                            cgi::SETSTATUS(201);
                            cgi::SETCOOKIE({.name = "a", .value = "1"});
                        },
                        +[] {
                            cgi::SETSTATUS(201);
                            cgi::SEND("held");
                        }}) {
        ChildResult r = fail_early(before);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, cgi::kDefaultHandlerHead) << show(r.out);
        // One line: the message and the trace from where it was raised.
        EXPECT_NE(r.err.find(": error: Argument error FOPEN BASE[2021] in FOPEN(0), called from SENDFILE("),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST(DefaultHandler, PartSentKeepsItAndAddsNothing) {
    ChildResult r = fail_early([] {
        cgi::SENDHEAD2();
        cgi::SEND("sent");
        cgi::SENDFLUSH();
        cgi::SEND("held, then dropped");
    });
    EXPECT_EQ(r.out, "Status: 200 OK\r\nContent-type: text/html\r\n\r\nsent\r\n");
}

TEST(NestedFailures, NinthEndsWithTheUnrecoverableReport) {
    ChildResult r = run_fault(Fault::Nested);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");  // nothing of a page, nor of what was held before
    auto got = lines(r.err);
    ASSERT_GE(got.size(), 3u) << show(r.err);
    EXPECT_EQ(got[0], "");
    EXPECT_EQ(got[1], "Unrecoverable error 9003: Too many recursive error handler calls");
    // Eight handler invocations: each adds the wrapper's level and NESTED's;
    // the listing starts at the caller of the innermost NESTED and ends at MAIN.
    std::vector<std::string> called(got.begin() + 2, got.end());
    ASSERT_EQ(called.size(), 16u) << show(r.err);
    for (std::size_t i = 0; i + 1 < called.size(); ++i)
        EXPECT_TRUE(called[i].starts_with(i % 2 == 0 ? "Called from " + std::string(cgi::kAnonymousName) + "("
                                                     : "Called from NESTED("))
            << called[i];
    EXPECT_TRUE(called.back().starts_with("Called from MAIN(")) << called.back();
}

TEST(HandlerThatReturns, EndsAsUnrecoverable) {
    ChildResult r = run_fault(Fault::Returns);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Unrecoverable error"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST(MemoryExhausted, EndsWithStatusOneAndNothingOnStandardOutput) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    ChildPlan plan;
    plan.address_space_limit = 256u << 20;
    plan.body = [] {
        cgi::RUN([] {
            CGI_ROUTINE("MAIN", Site::current());
            std::string huge(1u << 30, 'x');
            cgi::SEND(huge);
        });
    };
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Unrecoverable error 9101: Memory exhausted"), std::string::npos) << r.err;
}

TEST(Trace, LevelsCountFromTheInnermost) {
    EXPECT_EQ(cgi::PROCNAME(0), "");
    {
        CGI_ROUTINE("OUTER", Site::current());
        {
            // The line records its own number beside the call it names.
            // clang-format off
            unsigned line = __LINE__; cgi::Level inner("INNER", cgi::LevelKind::Builtin, Site::current());
            // clang-format on
            EXPECT_EQ(cgi::PROCNAME(0), "INNER");
            EXPECT_EQ(cgi::PROCLINE(0), 0u);
            EXPECT_EQ(cgi::PROCNAME(1), "OUTER");
            EXPECT_EQ(cgi::PROCLINE(1), line);
            EXPECT_EQ(cgi::PROCNAME(2), "");
            EXPECT_EQ(cgi::PROCNAME(-1), "");
        }
        // The line records its own number beside the call it names.
        // clang-format off
        unsigned here = __LINE__; cgi::MOVELINE(Site::current());
        // clang-format on
        EXPECT_EQ(cgi::PROCLINE(0), here);
    }
    EXPECT_EQ(cgi::INNERMOST(), nullptr);
}

}  // namespace
