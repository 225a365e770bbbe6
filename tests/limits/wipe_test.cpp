// In a process that serves many requests, what INITCGI kept of a request is
// zeroed when the request ends: every block of memory freed then is looked
// at, and none may hold the request's marker. This program replaces
// operator delete to do the looking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "support/build.h"
#include "support/child.h"

using namespace testing_support;

namespace {
constexpr char kMarker[] = "Zq7MARKx";  // in the body, the query and the cookies of the request
bool g_watching = false;
int g_found = 0;   // freed blocks that held the marker
int g_looked = 0;  // freed blocks looked at

void look(void* p) {
    if (!g_watching || p == nullptr) return;
    ++g_looked;
    std::size_t n = ::malloc_usable_size(p);
    if (::memmem(p, n, kMarker, sizeof kMarker - 1) != nullptr) ++g_found;
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    look(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

void request() {
    cgi::INITCGI("x@example.org");
    // Every table built, every kept text in use.
    (void)cgi::FORMTABLE();
    (void)cgi::COOKIETABLE();
    (void)cgi::GETCGIVALUE("a");
    (void)cgi::GETCOOKIEVALUE("c");
    cgi::SENDSTREAM(std::to_string(cgi::REQUESTBODY().size()));
    g_watching = true;  // from here to the end of the request, and after
    cgi::QUIT();
}

TEST(Wipe, NothingOfTheRequestIsFreedUnzeroed) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer replaces operator delete and keeps freed blocks itself";
    for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=B"}) {
        ChildPlan plan;
        std::string body = std::string(type).starts_with("multipart")
                               ? std::string("--B\r\nContent-Disposition: form-data; name=\"a\\\\\"\r\n\r\n") +
                                     kMarker + std::string(70000, 'v') + "\r\n--B--\r\n"
                               : std::string("a=") + kMarker + "&b=" + std::string(70000, 'v') + "\r\n";
        plan.env = {"REQUEST_METHOD=POST", std::string("CONTENT_TYPE=") + type,
                    "CONTENT_LENGTH=" + std::to_string(body.size()),
                    std::string("HTTP_COOKIE=c=") + kMarker + "; d=" + kMarker};
        plan.stdin_pieces = {body};
        plan.body = [] {
            cgi::prepare_process();
            cgi::serve_request(request);
            g_watching = false;
            // Ended, not waiting for the next request: nothing is kept.
            bool kept = !cgi::REQUESTBODY().empty() || !cgi::FORMTABLE().empty() || !cgi::COOKIETABLE().empty();
            std::string report = "|" + std::to_string(g_looked) + " " + std::to_string(g_found) + (kept ? " kept" : "");
            (void)!::write(1, report.data(), report.size());
            ::_exit(0);
        };
        ChildResult r = run_child(plan);
        std::size_t bar = r.out.find('|');
        ASSERT_NE(bar, std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, bar), std::to_string(body.size()));
        int looked = 0, found = -1;
        ASSERT_EQ(std::sscanf(r.out.c_str() + bar + 1, "%d %d", &looked, &found), 2);
        EXPECT_GT(looked, 0) << type << ": nothing was freed when the request ended";
        EXPECT_EQ(found, 0) << type << ": blocks freed still holding the request";
        EXPECT_EQ(r.out.find("kept"), std::string::npos) << type << ": the request is still kept after it ended";
    }
}

}  // namespace
