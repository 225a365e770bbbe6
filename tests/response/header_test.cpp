// The header block built by routines (cgi/response/header.h, cookie.h): the
// exact block of each status, header, content type, file name, redirect and
// cookie; every refusal (the failure it raises, and that no line of it is
// written); the rule that mixes them with SEND and the other writers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cgi/cgi.h"
#include "cgi/response/cookie_internal.h"
#include "cgi/response/header_internal.h"
#include "support/bytes.h"
#include "support/child.h"
#include "support/page.h"
#include "support/respond.h"

using namespace testing_support;

namespace {

// The block for `status` with `lines` after the default content type.
std::string block(std::string_view status, std::string_view lines = "",
                  std::string_view type = "text/html; charset=utf-8") {
    // Gives the exact bytes expected before the body, down to the empty line that ends the block.
    // For "404 Not Found" with no lines that is the Status line, the default Content-Type line and
    // one bare CR LF. An empty `type` leaves the Content-Type line out, which the 204 and 304
    // tests need.
    std::string b = "Status: " + std::string(status) + "\r\n";
    if (!type.empty()) b += "Content-Type: " + std::string(type) + "\r\n";
    return b + std::string(lines) + "\r\n";
}

// A refused call: it raised `sub`, and the response is the error page alone.
void expect_refused(const ChildResult& r, std::uint16_t sub, std::string_view op, const std::string& what) {
    // A refusal is not a crash: the failure is raised, the error page is the answer, and the
    // process still ends with 0.
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_TRUE(r.err.starts_with(raised(sub, op))) << what << ": " << show(r.err);
    // A block that went out already is followed by the page.
    bool flushed = r.out.starts_with("Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\nStatus: 500");
    // Both shapes are accepted because one caller flushes a 200 block before the refused call.
    // Those bytes cannot be taken back, so the page's own "Status: 500" comes after them.
    EXPECT_TRUE(r.out.starts_with(kErrorHead) || flushed) << what << ": " << show(r.out);
    // "evil" here and "X-Set" on the next line are markers that the refused calls carry in their
    // names or values. A new refusal case should carry one of them where it can, or a part of it
    // that reaches the output would go unnoticed.
    EXPECT_EQ(r.out.find("evil"), std::string::npos) << what << ": " << show(r.out);
    EXPECT_EQ(r.out.find("X-Set"), std::string::npos) << what << ": " << show(r.out);
}

// ---------------------------------------------------------------------------
// Status

TEST(Status, LinesOfEachCode) {
    // Codes with a registered reason phrase give that phrase; 299, 306, 418, 499 and 599 show the
    // fallback "Unregistered". 200 and 599 are the two ends of the accepted range, and the test
    // after this one tries the codes just outside it.
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {202, "202 Accepted"},
        {206, "206 Partial Content"},
        {207, "207 Multi-Status"},
        {299, "299 Unregistered"},
        {300, "300 Multiple Choices"},
        {306, "306 Unregistered"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {405, "405 Method Not Allowed"},
        {409, "409 Conflict"},
        {410, "410 Gone"},
        {413, "413 Content Too Large"},
        {418, "418 Unregistered"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Content"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {499, "499 Unregistered"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {505, "505 HTTP Version Not Supported"},
        {511, "511 Network Authentication Required"},
        {599, "599 Unregistered"},
    };
    for (auto [code, line] : cases) {
        // The lambda captures nothing, so the value reaches it through a static, which must be set
        // before respond is called. The other tests pass their current case in the same way.
        static int chosen;
        chosen = code;
        ChildResult r = respond([] {
            cgi::SETSTATUS(chosen);
            cgi::SEND("body");
        });
        EXPECT_EQ(r.out, block(line) + "body\r\n") << code;
        EXPECT_EQ(r.err, "") << code;
    }
}

TEST(Status, CodesOutsideTheFinalRangeRaise) {
    // 199 and 600 are the nearest codes on either side of 200 to 599. The 1xx codes are interim
    // answers, which cannot be the status of a finished response.
    for (int code : {-1, 0, 100, 101, 103, 199, 600, 999, 1000}) {
        static int chosen;
        chosen = code;
        ChildResult r = respond([] {
            cgi::SETSTATUS(chosen);
            cgi::SEND("never");
        });
        expect_refused(r, cgi::kSubStatus, "SETSTATUS", std::to_string(code));
        EXPECT_EQ(r.out.find("never"), std::string::npos);
    }
}

TEST(Status, NoContentAndNotModifiedCarryNoBody) {
    for (int code : {204, 304}) {
        static int chosen;
        chosen = code;
        ChildResult r = respond([] { cgi::SETSTATUS(chosen); });
        // With no type chosen, these two statuses get no default Content-Type, so the expected
        // block is the Status line and the empty line alone.
        EXPECT_EQ(r.out, block(std::to_string(code) + (code == 204 ? " No Content" : " Not Modified"), "", ""));
        // An explicit type is still written (a 304 may name the representation's).
        r = respond([] {
            cgi::SETSTATUS(chosen);
            cgi::SETCONTENTTYPE("text/plain");
            // SENDSTREAM of an empty text adds no bytes, so it is accepted where SEND("") is not:
            // SEND ends its text with CR LF, and those two bytes would already be a body.
            cgi::SENDSTREAM("");
        });
        EXPECT_EQ(r.out, block(std::to_string(code) + (code == 204 ? " No Content" : " Not Modified"), "",
                               "text/plain; charset=utf-8"));
        // The plus sign turns each captureless lambda into a plain function pointer. Without it
        // the three lambdas would have three different types and the braced list could not be
        // looped over.
        for (auto write : {+[] { cgi::SEND(""); }, +[] { cgi::SENDSTREAM("x"); }, +[] { cgi::SENDFOOTER(); }}) {
            static void (*chosen_write)();
            chosen_write = write;
            r = respond([] {
                cgi::SETSTATUS(chosen);
                chosen_write();
            });
            // Just the number of the failure is compared, since the operation named after it
            // differs between the three writers.
            EXPECT_TRUE(r.err.starts_with("RAISED " + std::to_string(cgi::kSubNoBody))) << show(r.err);
            // The block that went into the held response is replaced by the error page.
            EXPECT_TRUE(r.out.starts_with(kErrorHead)) << show(r.out);
        }
    }
}

// ---------------------------------------------------------------------------
// Header lines

TEST(Headers, SetReplacesAndAddKeeps) {
    // SETHEADER finds the earlier line ignoring case and the later spelling is what goes out, so
    // "cache-control: no-store" stands alone. ADDHEADER leaves both Vary lines in call order. A
    // tab and bytes from 0x80 up are accepted inside a value, and an empty value still writes its
    // line.
    ChildResult r = respond([] {
        cgi::ADDHEADER("Vary", "Accept");
        cgi::ADDHEADER("Vary", "Cookie");
        cgi::SETHEADER("Cache-Control", "no-cache");
        cgi::SETHEADER("cache-control", "no-store");
        cgi::ADDHEADER("X-Tab", "a\tb \x80\xff");
        cgi::SETHEADER("X-Empty", "");
        cgi::SEND("b");
    });
    EXPECT_EQ(r.out, block("200 OK",
                           "Vary: Accept\r\nVary: Cookie\r\ncache-control: no-store\r\n"
                           "X-Tab: a\tb \x80\xff\r\nX-Empty: \r\n") +
                         "b\r\n");
}

// NEGOTIATE: the choice, and "Vary: Accept" whatever it is (no Accept field,
// nothing acceptable); once a byte went out it raises as ADDHEADER does.
TEST(Headers, NegotiateChoosesAndVaries) {
    // `chosen` is the position in the list offered by the lambda below, text/html being 0 and
    // application/json 1. With weights 0.5 and 0.4 the first wins; without an Accept field the
    // first offer is taken; image/png matches neither offer and gives -1.
    const struct {
        const char* accept;  // nullptr: no Accept field
        int chosen;
    } cases[] = {
        {"application/json", 1},
        {"text/html;q=0.5, application/json;q=0.4", 0},
        {nullptr, 0},
        {"image/png", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept ? c.accept : "(none)");
        std::vector<std::string> env = {"SCRIPT_NAME=/t"};
        // The variable is left out altogether when there is no Accept field, because an empty
        // HTTP_ACCEPT would be a different request from one without the field.
        if (c.accept) env.push_back(std::string("HTTP_ACCEPT=") + c.accept);
        ChildResult r = respond(
            [] {
                // NEGOTIATE runs while the argument of SEND is being worked out, so its Vary line
                // is in the block before SEND closes it. The body then shows the number chosen.
                cgi::SEND(std::to_string(cgi::NEGOTIATE({"text/html", "application/json"})));
            },
            env);
        EXPECT_EQ(r.out, block("200 OK", "Vary: Accept\r\n") + std::to_string(c.chosen) + "\r\n");
    }
    // The SEND has already written, so the Vary line can no longer be added and the call must fail
    // without leaving a trace of it.
    ChildResult late = respond([] {
        cgi::SEND("x");
        (void)cgi::NEGOTIATE({"text/html"});
    });
    EXPECT_TRUE(late.err.starts_with("RAISED ")) << show(late.err);
    EXPECT_EQ(late.out.find("Vary"), std::string::npos) << show(late.out);
}

// One refused header line. The name and value are std::string and not const char pointers because
// some cases hold a NUL byte, and `sub` is the failure the call must raise.
struct Refusal {
    const char* what;
    std::string name;
    std::string value;
    std::uint16_t sub;
};

TEST(Headers, EveryRefusal) {
    using namespace std::string_literals;
    // Three groups by failure: bytes not allowed in a value, names that are no token, and
    // well-formed names that these routines will not write, matched ignoring case. The s suffix on
    // the NUL cases matters: without it "x\0evil" would be cut to "x", a valid value, and the test
    // would no longer try a NUL.
    std::vector<Refusal> cases = {
        {"CR LF injecting a line", "X-A", "x\r\nX-Set: evil=1", cgi::kSubHeaderValue},
        {"CR alone", "X-A", "x\rX-Set: evil", cgi::kSubHeaderValue},
        {"LF alone", "X-A", "x\nX-Set: evil", cgi::kSubHeaderValue},
        {"NUL", "X-A", "x\0evil"s, cgi::kSubHeaderValue},
        {"obs-fold", "X-A", "x\r\n evil", cgi::kSubHeaderValue},
        {"obs-fold with a tab", "X-A", "x\r\n\tevil", cgi::kSubHeaderValue},
        {"another control byte", "X-A", "x\x01", cgi::kSubHeaderValue},
        {"DEL", "X-A", "x\x7f", cgi::kSubHeaderValue},
        {"empty name", "", "v", cgi::kSubHeaderName},
        {"colon in the name", "X:A", "v", cgi::kSubHeaderName},
        {"space in the name", "X A", "v", cgi::kSubHeaderName},
        {"separator ( in the name", "X(A", "v", cgi::kSubHeaderName},
        {"separator \" in the name", "X\"A", "v", cgi::kSubHeaderName},
        {"separator / in the name", "X/A", "v", cgi::kSubHeaderName},
        {"separator @ in the name", "X@A", "v", cgi::kSubHeaderName},
        {"CR LF in the name", "X\r\nX-Set", "evil", cgi::kSubHeaderName},
        {"NUL in the name", "X\0A"s, "v", cgi::kSubHeaderName},
        {"byte beyond ASCII in the name", "X\xc3\xb1", "v", cgi::kSubHeaderName},
        {"Status", "Status", "302 Found", cgi::kSubHeaderRefused},
        {"status, lower case", "status", "200 OK", cgi::kSubHeaderRefused},
        {"Content-Length", "Content-Length", "5", cgi::kSubHeaderRefused},
        {"Transfer-Encoding", "TRANSFER-ENCODING", "chunked", cgi::kSubHeaderRefused},
        {"Connection", "Connection", "close", cgi::kSubHeaderRefused},
        {"Content-Type", "content-type", "text/plain", cgi::kSubHeaderRefused},
        {"Set-Cookie", "Set-Cookie", "evil=1", cgi::kSubHeaderRefused},
        // Each makes a server send a file in place of the response.
        {"X-Accel-Redirect", "X-Accel-Redirect", "/internal/evil", cgi::kSubHeaderRefused},
        {"X-Sendfile", "x-sendfile", "/etc/evil", cgi::kSubHeaderRefused},
        {"X-LIGHTTPD-send-file", "X-Lighttpd-Send-File", "/etc/evil", cgi::kSubHeaderRefused},
    };
    for (const Refusal& c : cases) {
        // SETHEADER and ADDHEADER must hold to the same rules, so each case goes through both, and
        // the failure must name the routine that was called.
        for (bool add : {false, true}) {
            static const Refusal* chosen;
            static bool chosen_add;
            chosen = &c;
            chosen_add = add;
            ChildResult r = respond([] {
                // A valid line set before the refused one. It must disappear as well, since the
                // error page starts its own block and does not inherit headers chosen by the
                // failed entry.
                cgi::SETHEADER("X-Before", "kept out of the error page");
                if (chosen_add)
                    cgi::ADDHEADER(chosen->name, chosen->value);
                else
                    cgi::SETHEADER(chosen->name, chosen->value);
                cgi::SEND("never");
            });
            expect_refused(r, c.sub, add ? "ADDHEADER" : "SETHEADER", c.what);
            EXPECT_EQ(r.out.find("X-Before"), std::string::npos) << c.what;
            EXPECT_EQ(r.out.find("never"), std::string::npos) << c.what;
        }
    }
}

TEST(Headers, MissingTextsRaise) {
    // A missing value raises the same failure as a missing name, kSubHeaderName, and not
    // kSubHeaderValue. A missing text is therefore told apart from an empty one, which
    // SetReplacesAndAddKeeps shows to be a valid value.
    ChildResult r = respond([] { cgi::SETHEADER("X-A", std::nullopt); });
    EXPECT_TRUE(r.err.starts_with(raised(cgi::kSubHeaderName, "SETHEADER"))) << r.err;
    r = respond([] { cgi::ADDHEADER(std::nullopt, "v"); });
    EXPECT_TRUE(r.err.starts_with(raised(cgi::kSubHeaderName, "ADDHEADER"))) << r.err;
}

TEST(ContentType, DefaultSetAndRefused) {
    ChildResult r = respond([] {
        cgi::SEND("x");
        cgi::QUIT();
    });
    // The body begins at once because no header routine opened a block; the default type belongs
    // to the block and is not added to a program that writes its own output.
    EXPECT_EQ(r.out, "x\r\n");  // no routine called: no block
    // The second argument is the charset: left out it gives utf-8, and an empty text adds no
    // charset parameter. A parameter already in the type, such as header=present, is kept and the
    // charset goes after it.
    const std::pair<std::function<void()>, std::string> ok[] = {
        {[] { cgi::SETCONTENTTYPE("application/json"); }, "application/json; charset=utf-8"},
        {[] { cgi::SETCONTENTTYPE("text/plain", "iso-8859-1"); }, "text/plain; charset=iso-8859-1"},
        {[] { cgi::SETCONTENTTYPE("image/png", ""); }, "image/png"},
        {[] { cgi::SETCONTENTTYPE("multipart/mixed; boundary=\"a b\"", ""); }, "multipart/mixed; boundary=\"a b\""},
        {[] { cgi::SETCONTENTTYPE("text/csv;header=present"); }, "text/csv;header=present; charset=utf-8"},
    };
    for (const auto& [call, type] : ok) {
        // A pointer is enough here because the table outlives the loop; the lambda calls through
        // it when respond runs.
        static const std::function<void()>* chosen;
        chosen = &call;
        r = respond([] {
            (*chosen)();
            cgi::SEND("x");
        });
        EXPECT_EQ(r.out, block("200 OK", "", type) + "x\r\n");
    }
    // The type needs a token on both sides of the slash, and its parameters need a value and a
    // closed quote. The charset is checked too: a line break or a blank in it is refused under the
    // same failure as a bad type.
    const std::pair<const char*, const char*> bad[] = {
        {"text", "utf-8"},          {"text/", "utf-8"},
        {"/html", "utf-8"},         {"text/html\r\nX-Set: evil", "utf-8"},
        {"text/html; charset", ""}, {"text/html; a=\"open", ""},
        {"te xt/html", "utf-8"},    {"text/html", "utf-8\r\nX-Set: evil"},
        {"text/html", "a b"},
    };
    for (auto [type, charset] : bad) {
        static const char *chosen_type, *chosen_charset;
        chosen_type = type;
        chosen_charset = charset;
        r = respond([] { cgi::SETCONTENTTYPE(chosen_type, chosen_charset); });
        expect_refused(r, cgi::kSubContentType, "SETCONTENTTYPE", type);
    }
}

// Names longer than browsers save are cut to kDispositionNameMost bytes,
// never inside a character, the extension kept.
TEST(Disposition, LongNamesCutKeepingTheExtension) {
    // Repeats a piece of one or more bytes, so a name can be built from whole two-byte characters
    // and the cut can be seen to fall between them.
    auto times = [](std::string_view piece, int k) {
        std::string t;
        for (int i = 0; i < k; ++i) t += piece;
        return t;
    };
    // With a limit of 200 bytes, ".pdf" leaves 196 for the stem. The leading "a" and 97 two-byte
    // characters take 195; a 98th would make 197, so the cut comes one byte short of the limit. In
    // the last case the part after the dot is 40 bytes long and is not kept as an extension: the
    // name is cut to its first 200 bytes.
    const struct {
        std::string name, saved;
    } cases[] = {
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(196, 'a') + ".txt", std::string(196, 'a') + ".txt"},
        {std::string(300, 'a') + ".txt", std::string(196, 'a') + ".txt"},
        {std::string(300, 'a'), std::string(200, 'a')},
        {"a" + times("\xc3\xb1", 150) + ".pdf", "a" + times("\xc3\xb1", 97) + ".pdf"},
        {std::string(300, 'a') + "." + std::string(40, 'e'), std::string(200, 'a')},
    };
    for (const auto& c : cases) {
        std::string line = cgi::head::disposition("attachment", c.name);
        std::string want = "attachment; filename=\"";
        bool star = false;
        for (std::size_t i = 0; i < c.saved.size();) {
            // The only character beyond ASCII in these cases takes two bytes, so any byte from
            // 0x80 up is counted as the start of a pair. A case with a three-byte character would
            // need a real length here.
            std::size_t len = static_cast<unsigned char>(c.saved[i]) >= 0x80 ? 2 : 1;
            want += len == 2 ? "_" : c.saved.substr(i, 1);
            star = star || len == 2;
            i += len;
        }
        want += "\"";
        // The comparison stops after the quoted name. What follows it is tested next only for
        // whether filename* is there, which must be so exactly when a character had to be replaced
        // by "_".
        EXPECT_EQ(line.substr(0, want.size()), want) << c.name.size();
        EXPECT_LE(c.saved.size(), cgi::kDispositionNameMost);
        EXPECT_EQ(line.find("filename*") != std::string::npos, star) << c.name.size();
    }
}

TEST(Disposition, FileNamesAsciiAndBeyond) {
    // A quote is escaped with a backslash, while a backslash itself becomes "_" and brings
    // filename* with it. In the plain name one character gives one "_" however many bytes it has,
    // but each invalid byte gives its own. So in the last case the valid pair and three stray
    // bytes make four, and filename* keeps the pair as %C3%B1 followed by three "_".
    const std::pair<std::string, std::string> cases[] = {
        {"", "attachment"},
        {"report.pdf", "attachment; filename=\"report.pdf\""},
        {"a \"b\".txt", "attachment; filename=\"a \\\"b\\\".txt\""},
        {"a \\c.txt", "attachment; filename=\"a _c.txt\"; filename*=UTF-8''a%20%5Cc.txt"},
        {"a\xc3\xb1o 2024.txt", "attachment; filename=\"a_o 2024.txt\"; filename*=UTF-8''a%C3%B1o%202024.txt"},
        {"\xe2\x82\xac rates%.csv", "attachment; filename=\"_ rates_.csv\"; filename*=UTF-8''%E2%82%AC%20rates%25.csv"},
        // A "%" alone asks for filename*: Chromium decodes %XX in filename.
        {"per%20cent.txt", "attachment; filename=\"per_20cent.txt\"; filename*=UTF-8''per%2520cent.txt"},
        {"per%cent.txt", "attachment; filename=\"per_cent.txt\"; filename*=UTF-8''per%25cent.txt"},
        // Controls only ever as %XX: no line of their own.
        {"a\r\nX-Set: evil", "attachment; filename=\"a__X-Set: evil\"; filename*=UTF-8''a%0D%0AX-Set%3A%20evil"},
        {"a\x01\x7f", "attachment; filename=\"a__\"; filename*=UTF-8''a%01%7F"},
        // Bytes that are no UTF-8: "_" in both.
        {"a\xff\xc3.txt", "attachment; filename=\"a__.txt\""},
        {"\xc3\xb1\xed\xa0\x80", "attachment; filename=\"____\"; filename*=UTF-8''%C3%B1___"},
    };
    for (const auto& [name, line] : cases) {
        static const std::string* chosen;
        chosen = &name;
        ChildResult r = respond([] {
            // This first choice must leave nothing behind: the expected block holds one
            // Content-Disposition line, the one from the second call.
            cgi::SETDISPOSITION("inline", "first.txt");
            cgi::SETDISPOSITION("attachment", *chosen);
            cgi::SEND("x");
        });
        EXPECT_EQ(r.out, block("200 OK", "Content-Disposition: " + line + "\r\n") + "x\r\n") << show(name);
    }
    // The type must be a token, so a blank inside it is refused before the file name matters.
    ChildResult r = respond([] { cgi::SETDISPOSITION("attach ment", "a"); });
    expect_refused(r, cgi::kSubDisposition, "SETDISPOSITION", "type");
}

// ---------------------------------------------------------------------------
// Redirects

TEST(Redirect, EachCodeWithItsLocation) {
    // The five statuses that send a client to another URL. REDIRECT writes no body, so the
    // expected output is the block alone.
    const std::pair<int, const char*> codes[] = {{301, "301 Moved Permanently"},
                                                 {302, "302 Found"},
                                                 {303, "303 See Other"},
                                                 {307, "307 Temporary Redirect"},
                                                 {308, "308 Permanent Redirect"}};
    for (auto [code, line] : codes) {
        static int chosen;
        chosen = code;
        ChildResult r = respond([] { cgi::REDIRECT(chosen, "/next?a=1&b=2#top"); });
        EXPECT_EQ(r.out, block(line, "Location: /next?a=1&b=2#top\r\n"));
    }
    // Being a 3xx code is not enough. 304 answers a conditional request and 300, 305 and 306 are
    // refused as well, so a status such as 300 beside a Location has to be built with SETSTATUS
    // and SETHEADER.
    for (int code : {200, 300, 304, 305, 306, 309, 404}) {
        static int chosen;
        chosen = code;
        ChildResult r = respond([] { cgi::REDIRECT(chosen, "/x"); });
        expect_refused(r, cgi::kSubRedirect, "REDIRECT", std::to_string(code));
    }
    ChildResult r = respond([] { cgi::REDIRECT(303, ""); });
    expect_refused(r, cgi::kSubRedirect, "REDIRECT", "empty");
}

// RedirectTo::ThisSite: a path of this site, or nothing written.
TEST(Redirect, ThisSiteOnly) {
    // Browsers read a backslash as a slash and drop tabs, so "/\evil.example" and
    // "/<tab>/evil.example" sent raw would both turn into "//evil.example", another host. Written
    // as %5C and %09 they stay part of the path. An existing %2F is kept as it is, and a full URL
    // inside the query does no harm because the path already decides the site.
    const std::pair<const char*, const char*> kept[] = {
        {"/", "/"},
        {"/next?to=https://evil.example/", "/next?to=https://evil.example/"},
        {"/\\evil.example", "/%5Cevil.example"},
        {"/\t/evil.example", "/%09/evil.example"},
        {"/%2F/evil.example", "/%2F/evil.example"},
    };
    for (auto [in, want] : kept) {
        static const char* chosen;
        chosen = in;
        ChildResult r = respond([] { cgi::REDIRECT(303, chosen, cgi::RedirectTo::ThisSite); });
        EXPECT_EQ(r.out, block("303 See Other", std::string("Location: ") + want + "\r\n")) << show(in);
    }
    // A target must start with exactly one slash. That shuts out full URLs, other schemes and two
    // or more slashes, and also forms that would stay on the site, such as "?q=1" or a relative
    // name, as well as a blank before the slash.
    for (const char* in : {"https://evil.example/", "//evil.example/", "///evil.example", "evil.example",
                           "javascript:alert(1)", " /x", "?q=1"}) {
        static const char* chosen;
        chosen = in;
        ChildResult r = respond([] { cgi::REDIRECT(303, chosen, cgi::RedirectTo::ThisSite); });
        expect_refused(r, cgi::kSubRedirect, "REDIRECT", in);
        EXPECT_EQ(r.out.find("Location"), std::string::npos) << in;
    }
}

// Location only beside 201 or 3xx, whenever the status was set: beside a
// 200 a CGI server serves the URL in place (a local redirect).
TEST(Headers, LocationOnlyWithA201Or3xx) {
    // One order of calls around a Location line. `status` is the last status set, and `refused`
    // says whether the block may go out with it.
    struct Case {
        const char* what;
        int status;         // 0: none set (200)
        bool status_after;  // set after the Location line
        bool add;           // ADDHEADER, else SETHEADER
        bool held;          // VALIDATE holds the response
        bool refused;
    };
    // The rule looks at the status in force when the block is written, not at the one in force
    // when Location was set. So 302 set afterwards is accepted, and 302 replaced by 200 is refused
    // although the line was fine when it was added.
    const Case cases[] = {
        {"no status", 0, false, false, false, true},
        {"no status, added", 0, false, true, false, true},
        {"no status, held", 0, false, false, true, true},
        {"200", 200, false, false, false, true},
        {"404", 404, false, false, false, true},
        {"204", 204, false, true, false, true},
        {"201", 201, false, false, false, false},
        {"201, held", 201, false, false, true, false},
        {"300", 300, false, false, false, false},
        {"302 set after", 302, true, false, false, false},
        {"308 set after, added", 308, true, true, false, false},
        {"302 then 200", 200, true, false, false, true},
    };
    for (const Case& c : cases) {
        static const Case* chosen;
        chosen = &c;
        ChildResult r = respond([] {
            if (chosen->held) cgi::VALIDATE();
            // This case needs an earlier status that the struct has no field for, so it is picked
            // out by its label; renaming the label would drop the step. The std::string makes it a
            // comparison of texts and not of addresses.
            if (chosen->what == std::string("302 then 200")) cgi::SETSTATUS(302);
            if (chosen->status && !chosen->status_after) cgi::SETSTATUS(chosen->status);
            if (chosen->add)
                cgi::ADDHEADER("Location", "/elsewhere");
            else
                cgi::SETHEADER("Location", "/elsewhere");
            if (chosen->status && chosen->status_after) cgi::SETSTATUS(chosen->status);
            // A 204 takes no body, and writing one would raise a different failure. That case
            // leaves the block to be written when the entry ends, where the Location rule still
            // has to be applied.
            if (chosen->status != 204) cgi::SENDSTREAM("body");
        });
        if (c.refused) {
            // The failure names the routine that set Location, even though it is found out later,
            // when the block is about to be written. A maintainer reading the log is led to the
            // call that has to change.
            expect_refused(r, cgi::kSubHeaderRefused, c.add ? "ADDHEADER" : "SETHEADER", c.what);
            EXPECT_EQ(r.out.find("/elsewhere"), std::string::npos) << c.what;
        } else {
            EXPECT_NE(r.out.find("Location: /elsewhere\r\n"), std::string::npos) << c.what << ": " << show(r.out);
        }
    }
    // REDIRECT's own Location, its 3xx replaced by a 200 afterwards.
    ChildResult r = respond([] {
        // REDIRECT sets both the status and the Location, so undoing the status alone leaves a
        // Location beside a 200. The refusal is the same as for SETHEADER but names REDIRECT.
        cgi::REDIRECT(303, "/elsewhere");
        cgi::SETSTATUS(200);
        cgi::SEND("body");
    });
    expect_refused(r, cgi::kSubHeaderRefused, "REDIRECT", "REDIRECT then 200");
    // With nothing written but the block (QUIT with no body).
    r = respond([] {
        // No body write comes along to close the block here, so QUIT is where the check has to
        // happen.
        cgi::SETHEADER("Location", "/elsewhere");
        cgi::QUIT();
    });
    expect_refused(r, cgi::kSubHeaderRefused, "SETHEADER", "QUIT with no body");
}

TEST(Redirect, BytesOutsideAUriReferenceArePercentEncoded) {
    using namespace std::string_literals;
    // A percent sign is kept only when two hex digits follow it. In "/%41%zz%4" the first escape
    // stays, while the other two signs become %25, giving "/%41%25zz%254". Hex digits keep their
    // case, as %7e shows, and an escape already there is not encoded twice.
    const std::pair<std::string, std::string> cases[] = {
        {"https://example.org/a/b?c=d&e=f#g", "https://example.org/a/b?c=d&e=f#g"},
        {"/a b", "/a%20b"},
        {"/x\r\nSet-Cookie: evil=1", "/x%0D%0ASet-Cookie:%20evil=1"},
        {"/\xc3\xb1", "/%C3%B1"},
        {"/%41%zz%4", "/%41%25zz%254"},
        // A valid escape at the very end stays; one cut short does not.
        {"/a%41", "/a%41"},
        {"/%7e", "/%7e"},
        {"/a%4", "/a%254"},
        {"/a%", "/a%25"},
        {"/<>\"\\^`{|}", "/%3C%3E%22%5C%5E%60%7B%7C%7D"},
        {"/\0\x7f"s, "/%00%7F"},
        {"/-._~:/?#[]@!$&'()*+,;=", "/-._~:/?#[]@!$&'()*+,;="},
    };
    for (const auto& [in, want] : cases) {
        // The encoder is checked directly first, then through REDIRECT, so a failure shows whether
        // the encoding or the header line is wrong.
        EXPECT_EQ(cgi::head::uri_reference(in), want) << show(in);
        static const std::string* chosen;
        chosen = &in;
        ChildResult r = respond([] {
            cgi::REDIRECT(303, *chosen);
            // The body has the same kind of bytes that are encoded in Location; it must come out
            // unchanged.
            cgi::SEND("See <a>");
        });
        EXPECT_EQ(r.out, block("303 See Other", "Location: " + want + "\r\n") + "See <a>\r\n");
    }
}

// ---------------------------------------------------------------------------
// Cookies

TEST(Cookies, EveryAttribute) {
    using cgi::Cookie;
    using cgi::SameSite;
    // An attribute left unset writes nothing, and the rest come in a fixed order. A max_age of
    // zero or less is written as 0, down to INT64_MIN, while an expiry of 0 is a real time, the
    // start of 1970, and is written out. The expiries for 1601 and 9999 are the two ends of the
    // accepted range; EveryRefusal tries one second beyond each.
    const std::pair<Cookie, std::string> cases[] = {
        {{.name = "sid", .value = "ab12"}, "sid=ab12"},
        {{.name = "sid", .value = ""}, "sid="},
        {{.name = "q", .value = "\"quoted\""}, "q=\"quoted\""},
        {{.name = "p", .value = "1", .path = "/app"}, "p=1; Path=/app"},
        {{.name = "d", .value = "1", .domain = "example.org"}, "d=1; Domain=example.org"},
        {{.name = "m", .value = "1", .max_age = 3600}, "m=1; Max-Age=3600"},
        {{.name = "m", .value = "1", .max_age = -5}, "m=1; Max-Age=0"},
        {{.name = "m", .value = "1", .max_age = 0}, "m=1; Max-Age=0"},
        {{.name = "m", .value = "1", .max_age = INT64_MIN}, "m=1; Max-Age=0"},
        {{.name = "m", .value = "1", .max_age = 1}, "m=1; Max-Age=1"},
        {{.name = "e", .value = "1", .expires = 784111777}, "e=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
        {{.name = "e", .value = "1", .expires = 0}, "e=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {{.name = "e", .value = "1", .expires = 253402300799}, "e=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"},
        {{.name = "e", .value = "1", .expires = -11644473600}, "e=1; Expires=Mon, 01 Jan 1601 00:00:00 GMT"},
        {{.name = "e", .value = "1", .expires = 951782400}, "e=1; Expires=Tue, 29 Feb 2000 00:00:00 GMT"},
        {{.name = "s", .value = "1", .secure = true}, "s=1; Secure"},
        {{.name = "h", .value = "1", .http_only = true}, "h=1; HttpOnly"},
        {{.name = "l", .value = "1", .same_site = SameSite::Lax}, "l=1; SameSite=Lax"},
        {{.name = "t", .value = "1", .same_site = SameSite::Strict}, "t=1; SameSite=Strict"},
        {{.name = "n", .value = "1", .secure = true, .same_site = SameSite::None}, "n=1; Secure; SameSite=None"},
        {{.name = "c", .value = "1", .secure = true, .partitioned = true}, "c=1; Secure; Partitioned"},
        {{.name = "__Secure-a", .value = "1", .secure = true}, "__Secure-a=1; Secure"},
        {{.name = "__Host-a", .value = "1", .path = "/", .secure = true}, "__Host-a=1; Path=/; Secure"},
        {{.name = "all",
          .value = "v",
          .path = "/",
          .domain = "example.org",
          .max_age = 60,
          .expires = 784111777,
          .secure = true,
          .http_only = true,
          .same_site = SameSite::None,
          .partitioned = true},
         "all=v; Path=/; Domain=example.org; Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Secure; "
         "HttpOnly; SameSite=None; Partitioned"},
    };
    // Each line is checked twice, straight from the function that builds it and then inside a
    // whole response, so that the Set-Cookie header around it is covered too.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cgi::cookie::line(cases[i].first), cases[i].second);
        static const Cookie* chosen;
        chosen = &cases[i].first;
        ChildResult r = respond([] {
            cgi::SETCOOKIE(*chosen);
            cgi::SEND("x");
        });
        EXPECT_EQ(r.out, block("200 OK", "Set-Cookie: " + cases[i].second + "\r\n") + "x\r\n");
    }
}

TEST(Cookies, EveryRefusal) {
    using cgi::Cookie;
    using cgi::SameSite;
    using namespace std::string_literals;
    // These sit on both sides of each limit. The name "abc" has 3 bytes, so with 4093 the pair
    // makes 4096 and is accepted, and with 4094 it makes 4097 and is refused; the "=" is not
    // counted. The leading slash counts in the paths, giving 1024 and 1025.
    static const std::string k4093(4093, 'v'), k4094(4094, 'v'), path1024 = "/" + std::string(1023, 'p'),
                                                                 path1025 = "/" + std::string(1024, 'p'),
                                                                 domain1025 = std::string(1025, 'd');
    struct Case {
        const char* what;
        Cookie cookie;
        std::uint16_t sub;  // 0: accepted
    };
    // The name prefixes are matched ignoring case, so "__secure-a" and "__HOST-a" fall under the
    // same rules as the usual spelling. __Host- asks for Secure, a Path of exactly "/" and no
    // Domain. The NUL case gives its length, because a plain literal would end at the NUL and
    // leave the valid value "1".
    static const Case cases[] = {
        {"empty name", {.name = "", .value = "1"}, cgi::kSubCookieName},
        {"= in the name", {.name = "a=b", .value = "1"}, cgi::kSubCookieName},
        {"; in the name", {.name = "a;b", .value = "1"}, cgi::kSubCookieName},
        {"space in the name", {.name = "a b", .value = "1"}, cgi::kSubCookieName},
        {"CR LF in the name", {.name = "a\r\nX-Set", .value = "1"}, cgi::kSubCookieName},
        {"space in the value", {.name = "a", .value = "1 2"}, cgi::kSubCookieValue},
        {"; in the value", {.name = "a", .value = "1;evil=2"}, cgi::kSubCookieValue},
        {", in the value", {.name = "a", .value = "1,2"}, cgi::kSubCookieValue},
        {"\\ in the value", {.name = "a", .value = "1\\2"}, cgi::kSubCookieValue},
        {"\" inside the value", {.name = "a", .value = "1\"2"}, cgi::kSubCookieValue},
        {"one \" alone", {.name = "a", .value = "\""}, cgi::kSubCookieValue},
        {"CR LF in the value", {.name = "a", .value = "1\r\nX-Set: evil"}, cgi::kSubCookieValue},
        {"NUL in the value", {.name = "a", .value = std::string_view("1\0", 2)}, cgi::kSubCookieValue},
        {"byte beyond ASCII in the value", {.name = "a", .value = "\xc3\xb1"}, cgi::kSubCookieValue},
        {"4096 bytes", {.name = "abc", .value = k4093}, 0},
        {"4097 bytes", {.name = "abc", .value = k4094}, cgi::kSubCookieSize},
        {"path of 1024 bytes", {.name = "a", .value = "1", .path = path1024}, 0},
        {"path of 1025 bytes", {.name = "a", .value = "1", .path = path1025}, cgi::kSubCookieSize},
        {"domain of 1025 bytes", {.name = "a", .value = "1", .domain = domain1025}, cgi::kSubCookieSize},
        {"relative path", {.name = "a", .value = "1", .path = "app"}, cgi::kSubCookieAttribute},
        {"; in the path", {.name = "a", .value = "1", .path = "/a;Domain=evil"}, cgi::kSubCookieAttribute},
        {"CR LF in the path", {.name = "a", .value = "1", .path = "/a\r\nX-Set: evil"}, cgi::kSubCookieAttribute},
        {"a blank in the path", {.name = "a", .value = "1", .path = "/a b"}, cgi::kSubCookieAttribute},
        {"a TAB in the path", {.name = "a", .value = "1", .path = "/a\tb"}, cgi::kSubCookieAttribute},
        {"a quote in the path", {.name = "a", .value = "1", .path = "/\"a\""}, cgi::kSubCookieAttribute},
        {"UTF-8 in the path", {.name = "a", .value = "1", .path = "/a\xc3\xb1o"}, cgi::kSubCookieAttribute},
        {"every other visible byte in the path",
         {.name = "a", .value = "1", .path = "/!#$%&'()*+,-./09:<=>?@AZ[\\]^_`az{|}~"},
         0},
        {"; in the domain", {.name = "a", .value = "1", .domain = "a.org;Secure"}, cgi::kSubCookieAttribute},
        {"space in the domain", {.name = "a", .value = "1", .domain = "a org"}, cgi::kSubCookieAttribute},
        {"SameSite=None without Secure",
         {.name = "a", .value = "1", .same_site = SameSite::None},
         cgi::kSubCookieSecure},
        {"Partitioned without Secure", {.name = "a", .value = "1", .partitioned = true}, cgi::kSubCookieSecure},
        {"__Secure- without Secure", {.name = "__Secure-a", .value = "1"}, cgi::kSubCookiePrefix},
        {"__secure- without Secure", {.name = "__secure-a", .value = "1"}, cgi::kSubCookiePrefix},
        {"__Host- without Secure", {.name = "__Host-a", .value = "1", .path = "/"}, cgi::kSubCookiePrefix},
        {"__Host- with a Domain",
         {.name = "__Host-a", .value = "1", .path = "/", .domain = "example.org", .secure = true},
         cgi::kSubCookiePrefix},
        {"__Host- without a Path", {.name = "__Host-a", .value = "1", .secure = true}, cgi::kSubCookiePrefix},
        {"__Host- with another Path",
         {.name = "__HOST-a", .value = "1", .path = "/app", .secure = true},
         cgi::kSubCookiePrefix},
        {"expiry before 1601", {.name = "a", .value = "1", .expires = -11644473601}, cgi::kSubCookieExpires},
        {"expiry after 9999", {.name = "a", .value = "1", .expires = 253402300800}, cgi::kSubCookieExpires},
    };
    for (const Case& c : cases) {
        for (bool del : {false, true}) {
            static const Case* chosen;
            static bool chosen_del;
            chosen = &c;
            chosen_del = del;
            ChildResult r = respond([] {
                // A valid cookie set first. When the second call is refused, it must not reach the
                // client with the error page.
                cgi::SETCOOKIE({.name = "before", .value = "kept-out"});
                if (chosen_del)
                    cgi::DELETECOOKIE(chosen->cookie);
                else
                    cgi::SETCOOKIE(chosen->cookie);
                cgi::SEND("x");
            });
            // DELETECOOKIE writes no value and its own expiry: only the other rules apply.
            bool value_rule = c.sub == cgi::kSubCookieValue || c.sub == cgi::kSubCookieExpires ||
                              (c.sub == cgi::kSubCookieSize && c.cookie.value.size() > 4000);
            // A deletion sends an empty value, so "4097 bytes" is accepted when deleting: its
            // value has 4094 bytes, above the 4000 used here to tell a long value from a long
            // path. "Path of 1025 bytes" has a value of one byte, so its size failure stands for
            // both routines.
            std::uint16_t want = del && value_rule ? 0 : c.sub;
            if (want == 0) {
                EXPECT_EQ(r.err, "") << c.what;
                // Accepted cookies here can run to 4096 bytes, so a failure prints just the start
                // of the output.
                EXPECT_TRUE(r.out.starts_with("Status: 200 OK\r\n")) << c.what << show(r.out.substr(0, 200));
            } else {
                expect_refused(r, want, del ? "DELETECOOKIE" : "SETCOOKIE", c.what);
                EXPECT_EQ(r.out.find("kept-out"), std::string::npos) << c.what;
            }
        }
    }
}

TEST(Cookies, DeleteWritesAnExpiredEmptyCookie) {
    ChildResult r = respond([] {
        // The value and max_age given here are replaced by an empty value, Max-Age=0 and an expiry
        // in 1970. Path and Secure are kept because a browser removes a cookie only when name,
        // domain and path match, and it would reject a __Host- line that lacked them.
        cgi::DELETECOOKIE({.name = "__Host-sid",
                           .value = "ignored",
                           .path = "/",
                           .max_age = 99,
                           .secure = true,
                           .http_only = true,
                           .same_site = cgi::SameSite::Lax});
        cgi::SEND("x");
    });
    EXPECT_EQ(r.out, block("200 OK",
                           "Set-Cookie: __Host-sid=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 "
                           "00:00:00 GMT; Secure; HttpOnly; SameSite=Lax\r\n") +
                         "x\r\n");
}

TEST(Cookies, EncodedValuesDecodeBack) {
    using namespace std::string_literals;
    // The texts cover bytes a cookie value may not hold, the escape sign itself, characters beyond
    // ASCII, and raw control bytes with a NUL. The empty text must come back empty too.
    const std::string texts[] = {"plain", "a b;c,d\"e\\f", "100% + 5", "\xc3\xb1\xe2\x82\xac", "\0\r\n\x7f\xff"s, ""};
    for (const std::string& text : texts) {
        std::string encoded = cgi::COOKIEENCODE(text);
        for (char c : encoded) {
            auto u = static_cast<unsigned char>(c);
            // The encoded text may hold only bytes that SETCOOKIE accepts unquoted. "+" is barred
            // as well, because form-style decoding reads it as a blank.
            EXPECT_TRUE(u > 0x20 && u < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '+')
                << show(encoded);
        }
        static std::string chosen;
        chosen = encoded;
        ChildResult r = respond(
            [] {
                cgi::SETCOOKIE({.name = "v", .value = chosen});
                // SENDSTREAM adds no line ending, so the body must equal the text byte for byte,
                // including its NUL and line breaks.
                cgi::SENDSTREAM(cgi::GETCOOKIEVALUE("v"));
            },
            {"SCRIPT_NAME=/t", "HTTP_COOKIE=v=" + encoded});
        EXPECT_EQ(r.out, block("200 OK", "Set-Cookie: v=" + encoded + "\r\n") + text) << show(text);
    }
}

// ---------------------------------------------------------------------------
// The mixing rule

TEST(Mixing, FirstBodyWriteClosesTheBlock) {
    // The first write of a body, by whichever writer, puts out the block and then its own bytes.
    // The entries with no body show the other ways a block gets written: by QUIT, by SENDFLUSH,
    // and at the end of the entry. After SENDFLUSH a later SEND adds body bytes and no second
    // block.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] {
             cgi::SETSTATUS(404);
             cgi::SEND("a");
             cgi::SEND("b");
         },
         block("404 Not Found") + "a\r\nb\r\n"},
        {[] {
             cgi::SETHEADER("X-A", "1");
             cgi::SENDSTREAM("raw");
         },
         block("200 OK", "X-A: 1\r\n") + "raw"},
        {[] {
             cgi::SETHEADER("X-A", "1");
             cgi::SENDTITLE("t");
         },
         block("200 OK", "X-A: 1\r\n") + "<HTML><HEAD><TITLE>t</TITLE>\r\n"},
        {[] {
             cgi::SETHEADER("X-A", "1");
             cgi::SENDFOOTER();
         },
         block("200 OK", "X-A: 1\r\n") + "</BODY></HTML>\r\n"},
        // SEND of raw header lines stays unchecked: they are body bytes here.
        {[] {
             // The checks apply to the header routines. After the block is closed this text is
             // ordinary output, so it cannot change the 201.
             cgi::SETSTATUS(201);
             cgi::SEND("Status: 200 OK");
         },
         block("201 Created") + "Status: 200 OK\r\n"},
        // No body at all: QUIT writes the block alone, as does SENDFLUSH.
        {[] {
             cgi::SETSTATUS(202);
             cgi::QUIT();
         },
         block("202 Accepted")},
        {[] {
             cgi::SETSTATUS(202);
             cgi::SENDFLUSH();
             cgi::SEND("after");
         },
         block("202 Accepted") + "after\r\n"},
        {[] {
             cgi::SETSTATUS(202);
             cgi::FWRITE(1, {"direct"});
         },
         block("202 Accepted") + "direct"},
        {[] { cgi::SETSTATUS(202); }, block("202 Accepted")},  // RUN's QUIT
    };
    // An empty error output is part of the expectation: closing the block by any of these ways
    // must not log anything.
    for (const auto& [call, want] : cases) {
        static const std::function<void()>* chosen;
        chosen = &call;
        ChildResult r = respond([] { (*chosen)(); });
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Mixing, HeaderRoutinesRaiseOnceAByteWasWritten) {
    using Call = void (*)();
    // The empty SEND counts as a write because of its CR LF, and a flushed block counts although
    // no body followed it. The pair with SETSTATUS shows that a block written in the usual way
    // shuts out later header calls too.
    const std::pair<const char*, Call> writers[] = {
        {"SEND", [] { cgi::SEND("x"); }},
        {"SEND empty", [] { cgi::SEND(""); }},
        {"SENDSTREAM", [] { cgi::SENDSTREAM("x"); }},
        {"SENDSTATUS", [] { cgi::SENDSTATUS(); }},
        {"SENDHEAD2", [] { cgi::SENDHEAD2(); }},
        {"SENDCOOKIE", [] { cgi::SENDCOOKIE("a", "1"); }},
        {"SENDTITLE", [] { cgi::SENDTITLE("t"); }},
        {"FWRITE to standard output", [] { cgi::FWRITE(1, {"x"}); }},
        {"the block itself",
         [] {
             cgi::SETSTATUS(200);
             cgi::SEND("x");
         }},
        {"SENDFLUSH of the block",
         [] {
             cgi::SETSTATUS(200);
             cgi::SENDFLUSH();
         }},
    };
    // The routines that take a name of their own use X-Set, the marker expect_refused searches
    // for, so a late line that slipped into the output would be found.
    const std::tuple<const char*, Call, std::uint16_t> routines[] = {
        {"SETSTATUS", [] { cgi::SETSTATUS(404); }, cgi::kSubHeaderLate},
        {"SETHEADER", [] { cgi::SETHEADER("X-Set", "1"); }, cgi::kSubHeaderLate},
        {"ADDHEADER", [] { cgi::ADDHEADER("X-Set", "1"); }, cgi::kSubHeaderLate},
        {"SETCONTENTTYPE", [] { cgi::SETCONTENTTYPE("text/plain"); }, cgi::kSubHeaderLate},
        {"SETDISPOSITION", [] { cgi::SETDISPOSITION("attachment", "a"); }, cgi::kSubHeaderLate},
        {"REDIRECT", [] { cgi::REDIRECT(303, "/x"); }, cgi::kSubHeaderLate},
        {"SETCOOKIE", [] { cgi::SETCOOKIE({.name = "X-Set", .value = "1"}); }, cgi::kSubHeaderLate},
        {"DELETECOOKIE", [] { cgi::DELETECOOKIE({.name = "X-Set", .value = ""}); }, cgi::kSubHeaderLate},
    };
    for (const auto& [wname, writer] : writers) {
        for (const auto& [rname, routine, sub] : routines) {
            // Two statics carry the pair into the lambda. They are function pointers, which works
            // because neither table's lambdas capture anything.
            static Call w, r;
            w = writer;
            r = routine;
            ChildResult got = respond([] {
                w();
                r();
            });
            // What the writer held back is dropped with the failed response, so the error page
            // normally stands first. After SENDFLUSH the 200 block has left already, and this is
            // the case for which expect_refused allows a block before the page.
            expect_refused(got, sub, rname, std::string(wname) + " then " + rname);
        }
    }
}

TEST(Mixing, OldHeaderWritersRaiseAfterAHeaderRoutineOpenedTheBlock) {
    using Call = void (*)();
    // The reverse order of the test above. These calls only open a block and write nothing yet, so
    // what is refused is the old writer, which would put a second set of header lines into the
    // same response.
    const std::pair<const char*, Call> routines[] = {
        {"SETSTATUS", [] { cgi::SETSTATUS(201); }},
        {"SETHEADER", [] { cgi::SETHEADER("X-Set", "1"); }},
        {"SETCONTENTTYPE", [] { cgi::SETCONTENTTYPE("text/plain"); }},
        {"SETCOOKIE", [] { cgi::SETCOOKIE({.name = "X-Set", .value = "1"}); }},
    };
    const std::pair<const char*, Call> writers[] = {
        {"SENDSTATUS", [] { cgi::SENDSTATUS(); }},
        {"SENDHEADER", [] { cgi::SENDHEADER(); }},
        {"SENDHEAD2", [] { cgi::SENDHEAD2(); }},
        {"SENDCOOKIE", [] { cgi::SENDCOOKIE("a", "1"); }},
    };
    for (const auto& [rname, routine] : routines)
        for (const auto& [wname, writer] : writers) {
            static Call r, w;
            r = routine;
            w = writer;
            ChildResult got = respond([] {
                r();
                w();
            });
            // The failure names the old writer, not the routine that opened the block, and the
            // opened block with its X-Set line must not be sent.
            expect_refused(got, cgi::kSubOldHeader, wname, std::string(rname) + " then " + wname);
        }
}

// A response whose first line is no header field, with no header routine
// run: the bytes as written, and one line of the log (a server answers 502).
TEST(Mixing, AResponseThatBeginsWithNoHeaderIsNamedInTheLog) {
    // Ends with the line break, so the match covers the whole log line and a longer message would
    // not pass for it.
    const std::string kLine =
        "error: the response begins with no header: no header routine ran and its first line is no header field\n";
    // `logged` says whether the line must appear in the log. The bytes of the response are sent in
    // either case; the log line does not stop or replace them.
    struct Case {
        const char* what;
        std::function<void()> body;
        bool logged;
    };
    const Case cases[] = {
        {"a text line", [] { cgi::SEND("hello"); }, true},
        {"an empty first line", [] { cgi::SEND(""); }, true},
        {"a colon but no name", [] { cgi::SEND(": x"); }, true},
        {"a name that is no token", [] { cgi::SEND("Content Type: x"); }, true},
        {"a header line sent raw", [] { cgi::SEND("Content-type: text/plain"); }, false},
        {"a header line in pieces",
         [] {
             // The first line is judged as a whole. "Content-" alone has no colon and would look
             // like plain text, so a check made on the first write by itself would log this
             // response wrongly.
             cgi::SENDSTREAM("Content-");
             cgi::SENDSTREAM("type: text/plain\r\n\r\nbody");
         },
         false},
        {"the old writers", [] { cgi::SENDSTATUS(); }, false},
        {"a header routine",
         [] {
             cgi::SETSTATUS(200);
             cgi::SEND("hello");
         },
         false},
        {"nothing written", [] {}, false},
        {"the error page after a text line",
         [] {
             // The missing text passed to join raises, and the error page takes the place of the
             // held "hello". What goes out then begins with the page's own header, so there is
             // nothing to log.
             cgi::SEND("hello");
             (void)cgi::join({std::nullopt});
         },
         false},
    };
    for (const Case& c : cases) {
        ChildResult r = respond(c.body);
        EXPECT_EQ(r.exit_code, 0) << c.what;
        std::size_t at = r.err.find(kLine);
        // Presence must match `logged` both ways, so a needless log line fails the test as a
        // missing one does.
        EXPECT_EQ(at != std::string::npos, c.logged) << c.what << ": " << show(r.err);
        if (c.logged) {
            // Searching again from just past the first match shows that the line is logged once
            // for the response and not once for each write.
            EXPECT_EQ(r.err.find(kLine, at + 1), std::string::npos) << c.what << ": one line";
            // The bytes are compared for the text-line case; for the others the prefix is empty
            // and matches whatever was written.
            EXPECT_TRUE(r.out.starts_with(c.what == std::string("a text line") ? "hello\r\n" : "")) << show(r.out);
        }
    }
    // The default handler's answer is the library's own.
    ChildPlan plan;
    // This run calls RUN itself instead of going through respond, so that the failure is answered
    // by the library's default handler. Its head differs from the error page of the other tests,
    // and it too must begin with a header and leave the log without the line.
    plan.env = {"SCRIPT_NAME=/t"};
    plan.body = [] {
        cgi::RUN([] {
            cgi::SEND("hello");
            (void)cgi::join({std::nullopt});
        });
    };
    ChildResult r = run_child(plan);
    EXPECT_TRUE(r.out.starts_with(cgi::kDefaultHandlerHead)) << show(r.out);
    EXPECT_EQ(r.err.find("begins with no header"), std::string::npos) << show(r.err);
}

TEST(Mixing, AProgramWithoutHeaderRoutinesWritesAsBefore) {
    // The old writers alone, with no header routine before them, must give the page head byte for
    // byte, with no Status or Content-Type line added. The empty SEND is what writes the blank
    // line between the headers and the title.
    ChildResult r = respond([] {
        cgi::SENDSTATUS();
        cgi::SENDCOOKIE("XFENDUR", "vumo");
        cgi::SEND("");
        cgi::SENDTITLE("uso de cookies");
    });
    EXPECT_EQ(r.out, std::string(kPageHead));
}

}  // namespace
