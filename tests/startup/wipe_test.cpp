// In a process that serves many requests, what INITCGI kept of a request, and
// the page held for VALIDATE or COMPRESS, are zeroed when the request ends: every block of memory freed then is looked
// at, and none may hold the request's marker. This program replaces
// operator delete to do the looking.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <malloc.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/request/decode_internal.h"
#include "cgi/startup/serve_internal.h"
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
            // Ended, not waiting for the next request: nothing is kept, nor
            // the memory the body took.
            bool kept = !cgi::REQUESTBODY().empty() || !cgi::FORMTABLE().empty() || !cgi::COOKIETABLE().empty() ||
                        cgi::kept_body().capacity() > 64;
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

// A page held for VALIDATE or COMPRESS holds what the request showed: it is
// zeroed too once it went out, streamed (past the held size) or whole.
// How many times the heap ([heap] in /proc/self/maps), freed blocks and
// blocks in use alike, holds `text`.
int heap_count(std::string_view text) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return -1;
    char line[512];
    int count = 0;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::strstr(line, "[heap]") == nullptr) continue;
        unsigned long from = 0, to = 0;
        if (std::sscanf(line, "%lx-%lx", &from, &to) != 2) continue;
        const char* p = reinterpret_cast<const char*>(from);
        const char* end = reinterpret_cast<const char*>(to);
        while (const void* at = ::memmem(p, static_cast<std::size_t>(end - p), text.data(), text.size())) {
            ++count;
            p = static_cast<const char*>(at) + text.size();
        }
    }
    std::fclose(maps);
    return count;
}

bool g_compress = false;
std::size_t g_size = 0;
std::string g_page;  // the test's own copy, freed once the watching is over
void held_page(bool compress, std::size_t size) {
    cgi::INITCGI("x@example.org");
    if (compress)
        cgi::COMPRESS();
    else
        cgi::VALIDATE();
    g_page = std::string("<p>") + std::string(cgi::GETCOOKIEVALUE("c")) + std::string(size, 'p');
    g_watching = true;
    cgi::SEND(g_page);
    cgi::QUIT();
}

TEST(Wipe, AHeldPageIsFreedZeroed) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer replaces operator delete and keeps freed blocks itself";
    struct Case {
        const char* what;
        bool compress;
        std::size_t size;
    } cases[] = {
        {"VALIDATE, held whole", false, 1000},
        {"VALIDATE, streamed past the held size", false, 300000},
        {"COMPRESS, held whole", true, 1000},
    };
    for (const Case& c : cases) {
        ChildPlan plan;
        plan.env = {"REQUEST_METHOD=GET", "HTTP_ACCEPT_ENCODING=gzip", std::string("HTTP_COOKIE=c=") + kMarker};
        g_compress = c.compress;
        g_size = c.size;
        plan.body = [] {
            cgi::prepare_process();
            // The environment the request came in stays, in the heap too.
            int before = heap_count(kMarker);
            cgi::serve_request([] { held_page(g_compress, g_size); });
            g_watching = false;
            std::memset(g_page.data(), 0, g_page.size());
            // Nor may a block still in use hold it: the whole heap is looked at.
            int in_heap = heap_count(kMarker) - before;
            std::string report = "|" + std::to_string(g_looked) + " " + std::to_string(g_found + in_heap);
            (void)!::write(1, report.data(), report.size());
            ::_exit(0);
        };
        ChildResult r = run_child(plan);
        std::size_t bar = r.out.rfind('|');
        ASSERT_NE(bar, std::string::npos) << c.what << ": " << r.err;
        int looked = 0, found = -1;
        ASSERT_EQ(std::sscanf(r.out.c_str() + bar + 1, "%d %d", &looked, &found), 2) << c.what;
        EXPECT_GT(looked, 0) << c.what << ": nothing was freed when the request ended";
        EXPECT_EQ(found, 0) << c.what << ": blocks freed, or the heap, still holding the page";
    }
}

}  // namespace
