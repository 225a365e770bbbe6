// A program's own error page (cgi/errorpage/errorpage.h, ERRORPAGE): it
// replaces the response and the program's headers, shows the trace when
// asked, drops what was held, falls back to the library's page when it fails
// itself; the library's page stays the default.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cgi/cgi.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/page.h"
#include "support/respond.h"

using namespace testing_support;
using cgi::Site;

namespace {

void own_page(const cgi::ErrorRecord& r, std::string_view trace) {
    cgi::SEND(cgi::join({"<p>Sorry: ", cgi::HTMLESCAPE(cgi::MESSAGETEXT(r)), "</p>"}));
    if (!trace.empty()) cgi::SEND(cgi::join({"<pre>", cgi::HTMLESCAPE(trace), "</pre>"}));
}

unsigned g_fail_line = 0;

// With `run` false it records the line of its failing statement and returns.
void failing_routine(bool run = true, Site at = Site::current()) {
    CGI_ROUTINE("INNER", at);
    // The line records its own number beside the call it names.
    // clang-format off
    g_fail_line = __LINE__; if (run) (void)cgi::join({std::nullopt});
    // clang-format on
}

struct RecordLine {
    RecordLine() { failing_routine(false); }
} g_record_line;

TEST(OwnErrorPage, ReplacesTheResponseWithoutTheProgramsHeaders) {
    for (bool show_trace : {false, true}) {
        static bool chosen;
        chosen = show_trace;
        ChildResult r = respond([] {
            cgi::ERRORPAGE(own_page, chosen);
            cgi::SETSTATUS(201);
            cgi::SETCOOKIE({.name = "session", .value = "secret"});
            cgi::SETHEADER("X-Program", "1");
            failing_routine();
        });
        std::string trace = "INNER(" + std::to_string(g_fail_line) + "), called from MAIN(";
        EXPECT_TRUE(
            r.out.starts_with("Status: 500 Internal Server Error\r\nContent-Type: text/html; charset=utf-8\r\n"
                              "\r\n<p>Sorry: Argument error + BASE[1081]</p>\r\n"))
            << show(r.out);
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
        EXPECT_EQ(r.out.find("X-Program"), std::string::npos);
        EXPECT_EQ(r.out.find("<pre>" + trace) != std::string::npos, show_trace) << show(r.out);
        // The log line carries the whole trace either way.
        EXPECT_NE(r.err.find(": error: Argument error + BASE[1081] in " + trace), std::string::npos) << r.err;
    }
}

TEST(OwnErrorPage, HeldPartOfTheResponseIsDropped) {
    ChildResult r = respond([] {
        cgi::ERRORPAGE(own_page);
        cgi::SENDSTATUS();
        cgi::SEND("");
        cgi::SEND("half a page");
        failing_routine();
    });
    EXPECT_TRUE(r.out.starts_with("Status: 500 Internal Server Error\r\n")) << show(r.out);
    EXPECT_EQ(r.out.find("half a page"), std::string::npos);
}

TEST(OwnErrorPage, AFailureInsideItFallsBackToTheLibrarysPage) {
    using Body = void (*)(const cgi::ErrorRecord&, std::string_view);
    const std::pair<const char*, Body> bodies[] = {
        {"operator",
         [](const cgi::ErrorRecord&, std::string_view) {
             cgi::SEND("own part");
             (void)cgi::join({std::nullopt, "x"});
         }},
        {"header routine", [](const cgi::ErrorRecord&, std::string_view) { cgi::SETHEADER("X-A", "1"); }},
    };
    for (const auto& [what, body] : bodies) {
        static Body chosen;
        chosen = body;
        ChildResult r = respond([] {
            cgi::ERRORPAGE(chosen, true);
            cgi::SETCOOKIE({.name = "session", .value = "secret"});
            failing_routine();
        });
        std::string page = error_page("/t", "Argument error + BASE[1081]",
                                      {"INNER(" + std::to_string(g_fail_line) + ")", "MAIN(1)"}, "ADDR");
        // MAIN's line in the trace is where the test body called failing_routine.
        EXPECT_TRUE(r.out.starts_with(page.substr(0, page.find("Llamada desde")))) << what << show(r.out);
        EXPECT_NE(r.out.find("Llamada desde INNER(" + std::to_string(g_fail_line) + ")<BR>"), std::string::npos);
        EXPECT_EQ(r.out.find("own part"), std::string::npos) << what;
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << what;
        EXPECT_TRUE(r.out.ends_with(kFooter)) << what;
        // Two log lines: the first failure, then the page's own.
        EXPECT_NE(r.err.find(": error: Argument error + BASE[1081] in INNER("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" in the error page, in "), std::string::npos) << r.err;
    }
}

TEST(OwnErrorPage, TheLibrarysPageStaysTheDefault) {
    ChildResult r = respond([] {
        cgi::SETCOOKIE({.name = "session", .value = "secret"});
        failing_routine();
    });
    EXPECT_TRUE(r.out.starts_with(std::string(kErrorHead) + "<H2>Error en /t</H2>\r\n")) << show(r.out);
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
}
}  // namespace
