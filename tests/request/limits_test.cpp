// The limits INITCGI checks before it keeps anything, the raw body and
// HTTP_PROXY. Each request runs in a child process: as a CGI (the answer and
// the exit status are the process's), or as one request of a process that
// serves many (serve_request, after which the child looks at what stayed
// unread and serves a second request).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/harness/harness.h"
#include "cgi/io/output.h"
#include "cgi/startup/serve_internal.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/limits.h"

using namespace testing_support;

namespace {

// What the entry does: the limits it sets before INITCGI (none: the defaults).
cgi::RequestLimits g_limits;

// Sets g_limits, puts a handler in the slot that would show itself, decodes,
// and answers "page:" with the form table's size and the body's length (the
// form of a header field, so that QUIT logs no line).
void entry() {
    cgi::SETLIMITS(g_limits);
    cgi::INSTALLHANDLER([](const cgi::ErrorRecord&) {
        cgi::SEND("HANDLER");
        cgi::QUIT();
    });
    cgi::INITCGI("x@example.org");
    cgi::SEND("page: " + std::to_string(cgi::FORMTABLE().size()) + " " + std::to_string(cgi::REQUESTBODY().size()));
    cgi::QUIT();
}

std::string page(std::size_t pairs, std::size_t body) {
    return "page: " + std::to_string(pairs) + " " + std::to_string(body) + "\r\n";
}

enum class Mode { Cgi, Many };

struct Sent {
    std::vector<std::string> env;
    std::string body{};
    bool open_forever = false;  // the writer never closes standard input
};

// Runs one request under `limits`. In Mode::Many the child serves it as one
// of many, then writes "|unread:<what standard input still held>|" (of
// which it waits for the first `unread` bytes) and
// serves a plain GET (which answers "page: 0 0").
ChildResult serve(const cgi::RequestLimits& limits, const Sent& s, Mode mode, std::size_t unread = 0) {
    g_limits = limits;
    ChildPlan plan;
    plan.env = s.env;
    plan.env.push_back("UNREAD=" + std::to_string(unread));
    if (!s.body.empty()) plan.stdin_pieces = {s.body};
    plan.stdin_open_forever = s.open_forever;
    plan.timeout_ms = 10000;
    if (mode == Mode::Cgi) {
        plan.body = [] {
            // The child's copy of the input's writing end (no exec closed
            // it) goes, so that the input ends when the test's writer closes.
            ::close_range(3, ~0U, 0);
            cgi::prepare_process();
            cgi::out::begin();
            entry();
        };
    } else {
        plan.body = [] {
            ::close_range(3, ~0U, 0);
            cgi::prepare_process();
            cgi::serve_request(entry);
            // The input may stay open: the child reads the UNREAD bytes the
            // test expects (a request that read too much makes this wait, and
            // the test time out), then what else the pipe holds, which the
            // test's one write put there whole.
            std::string unread(std::strtoul(std::getenv("UNREAD"), nullptr, 10), '\0');
            std::size_t got = 0;
            for (ssize_t n; got < unread.size() && (n = ::read(0, unread.data() + got, unread.size() - got)) > 0;)
                got += static_cast<std::size_t>(n);
            int more = 0;
            if (::ioctl(0, FIONREAD, &more) == 0 && more > 0) {
                std::string extra(static_cast<std::size_t>(more), '\0');
                ssize_t n = ::read(0, extra.data(), extra.size());
                if (n > 0) unread.append(extra, 0, static_cast<std::size_t>(n));
            }
            (void)!::write(1, "|unread:", 8);
            (void)!::write(1, unread.data(), unread.size());
            (void)!::write(1, "|", 1);
            ::setenv("REQUEST_METHOD", "GET", 1);
            ::unsetenv("QUERY_STRING");
            ::unsetenv("HTTP_COOKIE");
            ::unsetenv("CONTENT_LENGTH");
            cgi::serve_request(entry);
            ::_exit(0);
        };
    }
    return run_child(plan);
}

std::string log_413(std::string_view what, std::size_t size, std::size_t limit) {
    return refusal_413(program_invocation_short_name, what, size, limit);
}

cgi::RequestLimits body_limit(std::size_t n) {
    cgi::RequestLimits l;
    l.body = n;
    return l;
}

// A body announced over the limit is answered before a byte of it is kept;
// the rest is then read to its announced length and dropped. Bodies shorter
// than announced end with the input; the small limits' bodies come whole,
// then more that must stay unread, on an input that never ends.
TEST(BodyLimit, OverTheLimitIsAnsweredAndDropped) {
    struct Case {
        const char* what;
        cgi::RequestLimits limits;
        std::string length;
        std::size_t count;  // the length as INITCGI counts it
        std::string body;
        bool open_forever;
    };
    const Case cases[] = {
        {"default, one byte over", {}, "10485761", 10485761, "a=1&b=2", false},
        {"default, 100 MB", {}, "100000000", 100000000, "a=1&b=2", false},
        {"default, 2 GB", {}, "2000000000", 2000000000, "", false},
        {"default, 2^31 - 1", {}, "2147483647", 2147483647, "a=1", false},
        {"default, fraction", {}, "10485761.9", 10485761, "a=1", false},
        {"limit 100, 101", body_limit(100), "101", 101, std::string(101, 'x') + "TAIL", true},
        {"limit 0, 1", body_limit(0), "1", 1, "xTAIL", true},
    };
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "POSTX"}) {
        for (const Case& c : cases) {
            std::string label = std::string(method) + " " + c.what;
            ChildResult r =
                serve(c.limits,
                      {{std::string("REQUEST_METHOD=") + method, "CONTENT_LENGTH=" + c.length, "HTTP_COOKIE=a=1"},
                       c.body,
                       c.open_forever},
                      Mode::Cgi);
            EXPECT_FALSE(r.timed_out) << label;
            EXPECT_EQ(r.exit_code, 0) << label;
            EXPECT_EQ(show(r.out), show(std::string(kAnswer413))) << label;
            EXPECT_EQ(show(r.err), show(log_413("body bytes", c.count, c.limits.body))) << label;
        }
    }
}

// At and below the limit the body is read as before; lengths INITCGI never
// reads (negative, 0 as 32 bits, methods without a body) are not over it.
TEST(BodyLimit, AtAndBelowTheLimitTheBodyIsRead) {
    struct Case {
        const char* what;
        std::size_t limit;
        std::string method, length, body, out;
        std::string unread;  // what standard input still holds after the request
    };
    const Case cases[] = {
        {"limit 7, 7", 7, "POST", "7", "a=1&b=2", page(2, 7), ""},
        {"limit 7, 6", 7, "POST", "6", "a=1&b=2", page(2, 6), "2"},
        {"limit 0, 0", 0, "POST", "0", "a=1", page(0, 0), "a=1"},
        {"default, at the limit", kBodyLimit, "PUT", kBodyLimitText, std::string(kBodyLimit, 'x'), page(0, kBodyLimit),
         ""},
        {"default, 2^31 (negative count)", kBodyLimit, "POST", "2147483648", "a=1", page(0, 0), "a=1"},
        {"default, 2^32 (count 0)", kBodyLimit, "POST", "4294967296", "a=1", page(0, 0), "a=1"},
        {"default, GET announcing 2 GB", kBodyLimit, "GET", "2000000000", "a=1", page(0, 0), "a=1"},
        {"limit 0, HEAD announcing 5", 0, "HEAD", "5", "a=1", page(0, 0), "a=1"},
    };
    for (Mode mode : {Mode::Cgi, Mode::Many}) {
        for (const Case& c : cases) {
            std::string label = std::string(c.what) + (mode == Mode::Cgi ? " (CGI)" : " (many)");
            ChildResult r =
                serve(body_limit(c.limit), {{"REQUEST_METHOD=" + c.method, "CONTENT_LENGTH=" + c.length}, c.body}, mode,
                      c.unread.size());
            std::string want = mode == Mode::Cgi ? c.out : c.out + "|unread:" + c.unread + "|" + page(0, 0);
            EXPECT_EQ(show(r.out), show(want)) << label;
            EXPECT_EQ(r.exit_code, 0) << label;
            EXPECT_EQ(show(r.err), "") << label;
        }
    }
}

// In a process that serves many requests, the refused body is read to its
// announced length and dropped, and the next request is served; what came
// after the announced length stays unread.
TEST(BodyLimit, ServingManyTheRestIsDroppedAndTheNextServed) {
    const std::string body = std::string(200, 'x') + "TAIL";
    ChildResult r = serve(body_limit(100), {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=200"}, body}, Mode::Many, 4);
    EXPECT_EQ(show(r.out), show(std::string(kAnswer413) + "|unread:TAIL|" + page(0, 0)));
    EXPECT_EQ(show(r.err), show(log_413("body bytes", 200, 100)));
    EXPECT_EQ(r.exit_code, 0);
}

cgi::RequestLimits set(std::optional<std::size_t> fields, std::optional<std::size_t> parts,
                       std::optional<std::size_t> field_size, std::optional<std::size_t> cookie) {
    cgi::RequestLimits l;
    l.fields = fields;
    l.parts = parts;
    l.field_size = field_size;
    l.cookie_header = cookie;
    return l;
}

std::string multipart(int parts, std::size_t content) {
    std::string b;
    for (int i = 0; i < parts; ++i)
        b += "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
             std::string(content, 'v') + "\r\n";
    return b + "--B--\r\n";
}

// The limits a program sets, each at, below and above its value; and the
// same requests with no limit set, which pass whatever their size.
TEST(ProgramLimits, EachAtBelowAndAbove) {
    const std::string form = "CONTENT_TYPE=multipart/form-data; boundary=B";
    const std::string mp3 = multipart(3, 10);
    const std::string mp3_len = "CONTENT_LENGTH=" + std::to_string(mp3.size());
    struct Case {
        const char* what;
        cgi::RequestLimits limits;
        std::vector<std::string> env;
        std::string body;
        std::string out;  // empty: the 413 (or 431) answer
        std::string log{};
    };
    const std::string post = "REQUEST_METHOD=POST";
    const std::string get = "REQUEST_METHOD=GET";
    const Case cases[] = {
        // Fields of a query string.
        {"fields 3, query of 3", set(3, {}, {}, {}), {get, "QUERY_STRING=a=1&b=2&c=3"}, "", page(3, 0)},
        {"fields 3, query of 2", set(3, {}, {}, {}), {get, "QUERY_STRING=a=1&b=2"}, "", page(2, 0)},
        {"fields 3, query of 4",
         set(3, {}, {}, {}),
         {get, "QUERY_STRING=a=1&b=2&c=3&a=4"},
         "",
         "",
         "fields 4, limit 3"},
        {"no limit, query of 4", {}, {get, "QUERY_STRING=a=1&b=2&c=3&a=4"}, "", page(3, 0)},
        // Fields of a urlencoded body.
        {"fields 2, body of 2", set(2, {}, {}, {}), {post, "CONTENT_LENGTH=7"}, "a=1&b=2", page(2, 7)},
        {"fields 2, body of 3",
         set(2, {}, {}, {}),
         {post, "CONTENT_LENGTH=11"},
         "a=1&b=2&c=3",
         "",
         "fields 3, limit 2"},
        // One field's size: name, "=" and value as sent.
        {"field 5, 'ab=%4' (5)", set({}, {}, 5, {}), {get, "QUERY_STRING=x=1&ab=%4"}, "", page(2, 0)},
        {"field 5, 'ab=%' (4)", set({}, {}, 5, {}), {get, "QUERY_STRING=ab=%"}, "", page(1, 0)},
        {"field 5, 'ab=%41' (6)",
         set({}, {}, 5, {}),
         {get, "QUERY_STRING=x=1&ab=%41"},
         "",
         "",
         "field bytes 6, limit 5"},
        // Parts of a multipart body, and a part's size.
        {"parts 3, 3 parts", set({}, 3, {}, {}), {post, form, mp3_len}, mp3, page(3, mp3.size())},
        {"parts 4, 3 parts", set({}, 4, {}, {}), {post, form, mp3_len}, mp3, page(3, mp3.size())},
        {"parts 2, 3 parts", set({}, 2, {}, {}), {post, form, mp3_len}, mp3, "", "parts 3, limit 2"},
        {"fields 2, 3 parts", set(2, {}, {}, {}), {post, form, mp3_len}, mp3, "", "fields 3, limit 2"},
        {"field 10, parts of 10", set({}, {}, 10, {}), {post, form, mp3_len}, mp3, page(3, mp3.size())},
        {"field 9, parts of 10", set({}, {}, 9, {}), {post, form, mp3_len}, mp3, "", "field bytes 10, limit 9"},
        {"no limit, 3 parts", {}, {post, form, mp3_len}, mp3, page(3, mp3.size())},
        // The cookie header, as sent.
        {"cookie 7, 7 bytes", set({}, {}, {}, 7), {get, "HTTP_COOKIE=a=1; b2"}, "", page(0, 0)},
        {"cookie 8, 7 bytes", set({}, {}, {}, 8), {get, "HTTP_COOKIE=a=1; b2"}, "", page(0, 0)},
        {"cookie 6, 7 bytes",
         set({}, {}, {}, 6),
         {get, "HTTP_COOKIE=a=1; b2"},
         "",
         "",
         "cookie header bytes 7, limit 6"},
    };
    for (Mode mode : {Mode::Cgi, Mode::Many}) {
        for (const Case& c : cases) {
            std::string label = std::string(c.what) + (mode == Mode::Cgi ? " (CGI)" : " (many)");
            ChildResult r = serve(c.limits, {c.env, c.body}, mode);
            bool cookie = c.log.starts_with("cookie");
            std::string answer = c.out.empty() ? std::string(cookie ? kAnswer431 : kAnswer413) : c.out;
            if (mode == Mode::Many) answer += "|unread:|" + page(0, 0);
            EXPECT_EQ(show(r.out), show(answer)) << label;
            EXPECT_EQ(r.exit_code, 0) << label;
            std::string log;
            if (!c.log.empty())
                log = std::string(program_invocation_short_name) + ": request refused (" +
                      (cookie ? "431 Request Header Fields Too Large" : "413 Content Too Large") + "): " + c.log + "\n";
            EXPECT_EQ(show(r.err), show(log)) << label;
        }
    }
}

// The raw body: every method that has one, any content type, every byte as
// sent (line ends and NUL included), as a CGI and serving many; a multipart
// body stays as sent even where splitting undoes quoting (a backslash).
TEST(RawBody, EveryMethodWithABodyGivesItsBytes) {
    static std::string g_seen;
    struct Case {
        std::string method, type, body;
    };
    const std::string json = std::string("{\"a\": [1, 2], \"z\": \"") + '\0' + "\xff\"}\r\n";
    const std::string mp = "--B\r\nContent-Disposition: form-data; name=\"q\\\"x\"\r\n\r\nv\r\n--B--\r\n";
    const Case cases[] = {
        {"PUT", "application/json", json},
        {"PATCH", "application/merge-patch+json", json},
        {"DELETE", "text/plain", "gone\r\n"},
        {"POST", "application/json", json},
        {"POST", "application/x-www-form-urlencoded", "a=1&b=2\r\n"},
        {"POST", "multipart/form-data; boundary=B", mp},
        {"POST", "multipart/form-data; boundary=B", multipart(2, 3)},
    };
    static void (*answer)() = [] {
        cgi::INITCGI("x@example.org");
        // Looked up first: the form is decoded from the same bytes.
        std::string q = cgi::GETCGIVALUE("q\"x");
        cgi::SENDSTREAM(std::string(cgi::REQUESTBODY()) + "|" + q);
        cgi::QUIT();
    };
    auto want = [&](const Case& c) { return c.body + "|" + (c.body == mp ? "v" : ""); };
    // As a CGI: a child that begins the response as RUN does, without the loop.
    for (const Case& c : cases) {
        ChildPlan plan;
        plan.env = {"REQUEST_METHOD=" + c.method, "CONTENT_TYPE=" + c.type,
                    "CONTENT_LENGTH=" + std::to_string(c.body.size())};
        plan.stdin_pieces = {c.body};
        plan.timeout_ms = 10000;
        plan.body = [] {
            cgi::prepare_process();
            cgi::out::begin();
            answer();
        };
        ChildResult r = run_child(plan);
        EXPECT_EQ(show(r.out), show(want(c))) << c.method << " " << c.type;
        EXPECT_EQ(r.exit_code, 0);
    }
    // Serving many: the harness runs the entry in this process as one request.
    for (const Case& c : cases) {
        cgi::harness::TestResponse r =
            cgi::harness::RUNENTRY(answer, {.method = c.method, .body = c.body, .content_type = c.type});
        EXPECT_EQ(show(r.raw), show(want(c))) << c.method << " " << c.type;
    }
}

// HTTP_PROXY, whatever its case, is gone before the entry runs (RUN as a
// CGI): neither getenv nor GETENV finds it; other variables stay.
TEST(Httpoxy, ProxyHeaderNeverReachesTheProgram) {
    ChildPlan plan;
    plan.env = {"HTTP_PROXY=http://evil:1", "http_proxy=http://evil:2", "Http_Proxy=http://evil:3",
                "HTTP_PROXYX=kept",         "HTTPS_PROXY=kept",         "REQUEST_METHOD=GET"};
    plan.timeout_ms = 10000;
    plan.body = [] {
        (void)cgi::RUN([] {
            std::string seen;
            for (const char* n : {"HTTP_PROXY", "http_proxy", "Http_Proxy"}) seen += std::getenv(n) ? "+" : "-";
            seen += "|" + std::string(cgi::GETENV("HTTP_PROXY")) + "|" + std::string(cgi::GETENV("http_proxyx")) + "|" +
                    std::string(cgi::GETENV("HTTPS_PROXY"));
            cgi::SENDSTREAM(seen);
            cgi::QUIT();
        });
    };
    ChildResult r = run_child(plan);
    EXPECT_EQ(r.out, "---||kept|kept");
    EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
