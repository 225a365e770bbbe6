// A response run as a CGI child whose handler notes each failure on standard
// error, then answers with the library's error page: what the header
// routines, the log line and a program's own error page are tested through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cgi/cgi.h"
#include "support/child.h"

namespace testing_support {

// The handler of the children below: the SubCode and operation of the
// failure, written to standard error before the error page.
inline void note_and_error_page(const cgi::ErrorRecord& r) {
    std::string note = "RAISED " + std::to_string(r.SubCode) + " " + r.Operation + "\n";
    (void)!::write(2, note.data(), note.size());
    cgi::ERRORCGI(r);
}

// The body the child runs: set before each fork, so that the child's entry,
// which captures nothing, finds it.
inline std::function<void()> g_respond_body;

// Runs `body` as the response of a CGI whose handler is the error page.
inline ChildResult respond(std::function<void()> body, std::vector<std::string> env = {"SCRIPT_NAME=/t"}) {
    ChildPlan plan;
    plan.env = std::move(env);
    g_respond_body = std::move(body);
    plan.body = [] {
        cgi::RUN([] {
            CGI_ROUTINE("MAIN", cgi::Site::current());
            cgi::INITCGI("ADDR");
            cgi::INSTALLHANDLER(cgi::BLOCK(note_and_error_page));
            g_respond_body();
        });
    };
    return run_child(plan);
}

// The note of a failure that raised `sub` in `op`.
inline std::string raised(std::uint16_t sub, std::string_view op) {
    return "RAISED " + std::to_string(sub) + " " + std::string(op) + "\n";
}

}  // namespace testing_support
