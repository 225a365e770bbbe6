// In a process that serves many requests, what INITCGI and the pair and
// cookie routines kept of a request, the page held for VALIDATE or COMPRESS,
// and a FastCGI response once sent are zeroed when the request ends: every
// block of memory freed then is looked at, and then the process's own memory,
// and none may hold the request's marker. This program replaces operator
// delete to do the looking.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/request/decode_internal.h"
#include "cgi/startup/serve_internal.h"
#include "support/build.h"
#include "support/child.h"
#include "support/fcgi_reference.h"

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

// How many times the process's writable memory holds `text`, freed blocks and
// blocks in use alike: the heap ([heap] in /proc/self/maps) and the anonymous
// mappings (large blocks, thread stacks, the static data past the program
// file's own pages).
int heap_count(std::string_view text) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return -1;
    char line[512];
    int count = 0;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long from = 0, to = 0, offset = 0, inode = 0;
        char perms[8] = "", device[16] = "";
        int name_at = 0;
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &from, &to, perms, &offset, device, &inode, &name_at) <
                6 ||
            name_at == 0)
            continue;
        const char* name = line + name_at;
        bool anonymous = *name == '\0' && inode == 0;
        if (!(anonymous || std::strncmp(name, "[heap]", 6) == 0) || std::strncmp(perms, "rw", 2) != 0) continue;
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

bool holds_marker(std::string_view s) { return s.find(kMarker) != std::string_view::npos; }

void request() {
    cgi::INITCGI("x@example.org");
    // Every table built, every kept text in use; the copies the pair and
    // cookie routines keep are among them, each seen to hold the marker.
    (void)cgi::FORMTABLE();
    (void)cgi::COOKIETABLE();
    (void)cgi::GETCGIVALUE("a");
    (void)cgi::GETCOOKIEVALUE("c");
    std::span<const cgi::RequestCookie> cookies = cgi::COOKIES();
    std::span<const cgi::Entry> query = cgi::QUERYPAIRS(), body = cgi::BODYPAIRS();
    std::vector<std::string_view> values = cgi::FORMVALUES(body.empty() ? "a" : body[0].name);
    bool seen = cookies.size() == 2 && holds_marker(cookies[0].value) && holds_marker(cookies[1].value) &&
                values.size() == 1 && holds_marker(values[0]) && query.size() == 1 && holds_marker(query[0].value) &&
                !body.empty() && holds_marker(body[0].value);
    cgi::SENDSTREAM(std::to_string(cgi::REQUESTBODY().size()) + (seen ? "" : " unseen"));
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
        plan.env = {
            "REQUEST_METHOD=POST", std::string("CONTENT_TYPE=") + type, "CONTENT_LENGTH=" + std::to_string(body.size()),
            std::string("HTTP_COOKIE=c=") + kMarker + "; d=" + kMarker, std::string("QUERY_STRING=q=") + kMarker};
        plan.stdin_pieces = {body};
        plan.body = [] {
            cgi::prepare_process();
            // The environment the request came in stays, in the heap too.
            int before = heap_count(kMarker);
            cgi::serve_request(request);
            g_watching = false;
            // Ended, not waiting for the next request: nothing is kept, nor
            // the memory the body took, nor a block still in use that held
            // the request (a copy emptied but not freed).
            bool kept = !cgi::REQUESTBODY().empty() || !cgi::FORMTABLE().empty() || !cgi::COOKIETABLE().empty() ||
                        cgi::kept_body().capacity() > 64;
            int in_heap = heap_count(kMarker) - before;
            std::string report = "|" + std::to_string(g_looked) + " " + std::to_string(g_found) + " " +
                                 std::to_string(in_heap) + (kept ? " kept" : "");
            (void)!::write(1, report.data(), report.size());
            ::_exit(0);
        };
        ChildResult r = run_child(plan);
        std::size_t bar = r.out.find('|');
        ASSERT_NE(bar, std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, bar), std::to_string(body.size()))
            << type << ": the pair and cookie routines did not give the marked values";
        int looked = 0, found = -1, in_heap = -1;
        ASSERT_EQ(std::sscanf(r.out.c_str() + bar + 1, "%d %d %d", &looked, &found, &in_heap), 3);
        EXPECT_GT(looked, 0) << type << ": nothing was freed when the request ended";
        EXPECT_EQ(found, 0) << type << ": blocks freed still holding the request";
        EXPECT_EQ(in_heap, 0) << type << ": the heap still holds the request";
        EXPECT_EQ(r.out.find("kept"), std::string::npos) << type << ": the request is still kept after it ended";
    }
}

// A page held for VALIDATE or COMPRESS holds what the request showed: it is
// zeroed too once it went out, streamed (past the held size) or whole.
// The cookie's value stands in every kilobyte of the page, so that whatever
// piece of it a coder's window or a buffer held last holds the value.
bool g_compress = false;
std::size_t g_size = 0;
std::string g_page;  // the test's own copy, freed once the watching is over
void held_page(bool compress, std::size_t size) {
    cgi::INITCGI("x@example.org");
    if (compress)
        cgi::COMPRESS();
    else
        cgi::VALIDATE();
    // Built in place: no block of the test's own holding the value is freed.
    std::string_view value = cgi::GETCOOKIEVALUE("c");
    g_page.clear();
    g_page.reserve(size + 2000);
    while (g_page.size() < size) g_page.append("<p>").append(value).append(1000, 'p');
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
        {"COMPRESS, streamed past the held size", true, 300000},
    };
    // Each coding this build links, held and streamed (a coder's own state holds the page too).
    for (const Case& c : cases)
        for (std::string_view coding : c.compress ? cgi::CODINGS() : std::vector<std::string_view>{"identity"}) {
            ChildPlan plan;
            plan.env = {"REQUEST_METHOD=GET", "HTTP_ACCEPT_ENCODING=" + std::string(coding),
                        std::string("HTTP_COOKIE=c=") + kMarker};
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
            ASSERT_NE(bar, std::string::npos) << c.what << " " << coding << ": " << r.err;
            int looked = 0, found = -1;
            ASSERT_EQ(std::sscanf(r.out.c_str() + bar + 1, "%d %d", &looked, &found), 2) << c.what << " " << coding;
            EXPECT_GT(looked, 0) << c.what << " " << coding << ": nothing was freed when the request ended";
            EXPECT_EQ(found, 0) << c.what << " " << coding << ": blocks freed, or the heap, still holding the page";
        }
}

// A FastCGI process holds the response it sends until it goes out, as
// records; once sent those bytes are zeroed, whether the page was held whole
// or went out in pieces past the held size, as is all the process read of
// the request. It serves one connection, a socket on descriptor 3 (as a
// socket unit with Accept=yes passes it): the first request echoes a cookie
// value all through its page, and a second request on the same connection
// counts the value in the process's memory. Each case has a marker of its
// own, so that what the test process held of an earlier case (its requests
// and answers, inherited by the next child) is not counted.
constexpr char kFcgiMarkers[][10] = {"Fc4MARKw0", "Fc4MARKw1"};
// The page: blocks of this size, each the cookie's value and filler, so that
// whatever piece of it a buffer held last holds the value.
constexpr std::size_t kFcgiBlock = 1000;
int g_case = 0;
int g_before = 0;  // the marker in the child's memory before it served

std::string_view fcgi_marker() { return kFcgiMarkers[g_case]; }

void fcgi_entry() {
    cgi::INITCGI("x@example.org");
    if (cgi::GETENV("SCRIPT_NAME") == "/count") {
        cgi::SENDSTREAM("Content-type: text/plain\r\n\r\n|" + std::to_string(heap_count(fcgi_marker()) - g_before));
        cgi::QUIT();
    }
    std::string value = cgi::GETCOOKIEVALUE("c");
    cgi::SENDSTREAM("Content-type: text/plain\r\n\r\n");
    for (std::size_t i = 0; i < g_size / kFcgiBlock; ++i) {
        cgi::SENDSTREAM(value);
        cgi::SENDSTREAM(std::string(kFcgiBlock - value.size(), 'p'));
    }
    std::memset(value.data(), 0, value.size());
    // While the request runs the marker is there to be seen.
    cgi::SENDSTREAM(" " + std::to_string(heap_count(fcgi_marker()) - g_before));
    cgi::QUIT();
}

// Sends a request (the connection kept) and gives back its standard output,
// read up to its end-request record; empty when the connection closed first.
std::string fcgi_ask(int fd, long id, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string pairs;
    for (const auto& [name, value] : params) pairs += fcgiref::pair_bytes(name, value);
    std::string request = fcgiref::record_bytes(1, id, std::string("\0\1\1\0\0\0\0\0", 8)) +
                          fcgiref::record_bytes(4, id, pairs) + fcgiref::record_bytes(4, id, "") +
                          fcgiref::record_bytes(5, id, "");
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string in, out;
    char buf[65536];
    for (;;) {
        while (std::optional<fcgiref::Record> r = fcgiref::record(in)) {
            in.erase(0, r->size);
            if (r->id != id) continue;
            if (r->type == 6) out += r->content;
            if (r->type == 3) return out;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        in.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(Wipe, AFastCgiResponseIsZeroedOnceSent) {
    if (kUnderAsan) GTEST_SKIP() << "AddressSanitizer keeps freed blocks itself, and its shadow is no heap";
    struct Case {
        const char* what;
        std::size_t size;
    } cases[] = {
        {"a page held whole", 1000},
        {"a page sent in pieces past the held size", 300000},
    };
    for (int k = 0; k < 2; ++k) {
        const Case& c = cases[k];
        g_case = k;
        g_size = c.size;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const int mine = sv[0], theirs = sv[1];
        std::string page, count;
        ChildPlan plan;
        plan.env = {"PATH=/usr/bin:/bin", "LISTEN_FDS=1"};
        plan.body = [mine, theirs] {
            ::close(mine);
            if (::dup2(theirs, 3) != 3) ::_exit(2);
            if (theirs != 3) ::close(theirs);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            g_before = heap_count(fcgi_marker());
            cgi::Sandbox unconfined;
            unconfined.unconfined = unconfined.quiet = true;
            ::_exit(cgi::RUN(fcgi_entry, unconfined));
        };
        plan.while_running = [&](pid_t) {
            ::close(theirs);
            std::string marker(fcgi_marker());
            page = fcgi_ask(mine, 1,
                            {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/page"}, {"HTTP_COOKIE", "c=" + marker}});
            count = fcgi_ask(mine, 2, {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/count"}});
            ::close(mine);
        };
        ChildResult r = run_child(plan);
        ASSERT_TRUE(r.exited && r.exit_code == 0) << c.what << ": " << r.out << r.err;
        std::string marker(fcgi_marker());
        std::string block = marker + std::string(kFcgiBlock - marker.size(), 'p'), blocks;
        for (std::size_t i = 0; i < c.size / kFcgiBlock; ++i) blocks += block;
        std::size_t at = page.find(blocks);
        ASSERT_NE(at, std::string::npos) << c.what << ": the page did not echo the cookie\n"
                                         << page.substr(0, 300) << r.err;
        int during = 0, after = -1;
        ASSERT_EQ(std::sscanf(page.c_str() + at + blocks.size(), " %d", &during), 1) << c.what;
        EXPECT_GT(during, 0) << c.what << ": the memory looked at held nothing of the request while it ran";
        std::size_t bar = count.rfind('|');
        ASSERT_NE(bar, std::string::npos) << c.what << ": no count from the second request\n" << count << r.err;
        ASSERT_EQ(std::sscanf(count.c_str() + bar + 1, "%d", &after), 1) << c.what;
        EXPECT_EQ(after, 0) << c.what << ": the process's memory still holds the response (or the request) once "
                            << "it was sent: " << after << " copies";
    }
}

}  // namespace
