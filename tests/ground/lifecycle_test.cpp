// The request lifecycle's list (cgi/ground/lifecycle.h): a request's begin
// runs every forget, a decoding anew only the decoded ones, its end every
// wipe or, where a unit has none, its forget; and both ways a process serves
// requests run it (a unit's state set in one request is gone in the next).
#include <gtest/gtest.h>

#include <string>

#include "cgi/cgi.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/response/header_internal.h"
#include "cgi/startup/serve_internal.h"

namespace {

std::string g_calls;  // what the steps enlisted here did, in order

const bool g_enlisted = [] {
    cgi::lifecycle::enlist({[] { g_calls += "forget-a "; }, [] { g_calls += "wipe-a "; }});
    cgi::lifecycle::enlist({[] { g_calls += "forget-b "; }, nullptr, true});
    return true;
}();

TEST(Lifecycle, EachEventRunsItsSteps) {
    ASSERT_TRUE(g_enlisted);
    struct Case {
        const char* event;
        void (*run)();
        const char* calls;
    } cases[] = {
        {"a request begins", cgi::lifecycle::begin_request, "forget-a forget-b "},
        {"the request is decoded anew", cgi::lifecycle::decoded_anew, "forget-b "},
        {"the request ends", cgi::lifecycle::end_request, "wipe-a forget-b "},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        c.run();
        EXPECT_EQ(g_calls, c.calls) << c.event;
    }
}

// A request of a process that serves many runs the list at its begin and its
// end, and starts from what a fresh process has: the status the last one set
// is gone.
int g_status_seen = 0;

TEST(Lifecycle, EveryRequestOfAProcessThatServesManyRunsIt) {
    g_calls.clear();
    cgi::serve_request([] {
        cgi::SETSTATUS(404);
        cgi::SENDSTREAM("gone");
    });
    EXPECT_EQ(g_calls, "forget-a forget-b wipe-a forget-b ");
    cgi::serve_request([] { g_status_seen = cgi::head::status(); });
    EXPECT_EQ(g_status_seen, 200) << "the last request's status stayed";
    cgi::serve_one_request();
}

}  // namespace
