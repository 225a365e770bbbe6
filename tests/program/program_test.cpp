// The CGI program as a web server runs it: a child process with a controlled
// environment and working directory; the whole response, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/bytes.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/page.h"
#include "support/program.h"

using namespace testing_support;

namespace {

struct Request {
    std::vector<std::string> env{};
    std::optional<std::string> uno{};  // contents of the file UNO, none: no file
    std::vector<std::string> body{};
    std::vector<std::string> args{};
};

// Runs `bin` for the request in a directory of its own; `setup` may change
// the plan further (standard output, standard error).
ChildResult run(const Request& req, const std::string& bin = COOKIE_REPORT_BIN,
                const std::function<void(ChildPlan&)>& setup = {}) {
    TempDir dir;
    if (req.uno) dir.write("UNO", *req.uno);
    ChildPlan plan;
    plan.argv = {bin};
    plan.argv.insert(plan.argv.end(), req.args.begin(), req.args.end());
    plan.env = req.env;
    plan.cwd = dir.path();
    plan.stdin_pieces = req.body;
    if (setup) setup(plan);
    return run_child(plan);
}

const std::string kExampleCookie = "CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2";
const std::string kExampleUno = "<BODY>\r\n";

// The worked example: four cookies and a file UNO that opens the body.
Request example(std::vector<std::string> args = {}) {
    return {{"HTTP_COOKIE=" + kExampleCookie, "SCRIPT_NAME=" + std::string(kScriptName)}, kExampleUno, {}, args};
}

const std::string kExamplePage = cookie_page(
    {{"CONTADOR", "3"}, {"VISTAS", "7"}, {"fendur", "hola amigo!"}, {"HPID", "A1B2"}}, kExampleCookie, kExampleUno);

// The page as the harness reads it back: sound, every byte as wanted, no log line.
void expect_page(const cgi::harness::TestResponse& r, const std::string& want, std::string_view label = "") {
    EXPECT_EQ(r.error, "") << label;
    EXPECT_EQ(show(r.raw), show(want)) << label;
    EXPECT_EQ(r.exit_status, 0) << label;
    EXPECT_EQ(r.log, "") << label;
}

cgi::harness::TestRequest with_cookie(const std::string& header) { return {.headers = {{"Cookie", header}}}; }

TEST(CookiePage, WorkedExample) {
    EXPECT_EQ(kExamplePage.size(), 327u);
    expect_page(run_cgi(COOKIE_REPORT_BIN, with_cookie(kExampleCookie), kExampleUno), kExamplePage);
}

// SENDFILE without ranges: the cookie page answers a range request with
// every byte of the page, as it always did.
TEST(CookiePage, RangeRequestsGetTheWholePage) {
    for (const char* if_range : {"", "\"x\"", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
        cgi::harness::TestRequest req = with_cookie(kExampleCookie);
        req.headers.push_back({"Range", "bytes=0-9"});
        if (*if_range) req.headers.push_back({"If-Range", if_range});
        expect_page(run_cgi(COOKIE_REPORT_BIN, req, kExampleUno), kExamplePage, if_range);
    }
}

TEST(CookiePage, NoCookiesNoFile) {
    std::string want = cookie_page({}, "");
    EXPECT_EQ(want.size(), 249u);
    expect_page(run_cgi(COOKIE_REPORT_BIN, {}), want, "no Cookie header");
    expect_page(run_cgi(COOKIE_REPORT_BIN, with_cookie("")), want, "an empty Cookie header");
}

struct PageCase {
    const char* cookie;  // {n} notation
    const char* uno;     // nullptr: no file
    Shown shown;         // the value rows, {n} notation
    const char* raw;     // the raw header row, {n} notation
};

TEST(CookiePage, EdgeCases) {
    const PageCase cases[] = {
        {"contador=5", nullptr, {{"CONTADOR", "5"}}, "contador=5"},
        {"FENDUR=x", nullptr, {{"fendur", "x"}}, "FENDUR=x"},
        {"VISITAS=9", nullptr, {}, "VISITAS=9"},
        {"ASPSESSIONIDQWERTY=abc", nullptr, {}, "ASPSESSIONIDQWERTY=abc"},
        {"HPID=7; ASPSESSIONID=8", nullptr, {{"ASPSESSIONID", "8"}, {"HPID", "7"}}, "HPID=7; ASPSESSIONID=8"},
        {"CONTADOR=1; contador=2", nullptr, {{"CONTADOR", "1"}}, "CONTADOR=1; contador=2"},
        // Values and the raw header reach the page as text, never as markup.
        {"CONTADOR=%3C%26", nullptr, {{"CONTADOR", "&lt;&amp;"}}, "CONTADOR=%3C%26"},
        {"fendur=<img src=x onerror=alert(1)>",
         nullptr,
         {{"fendur", "&lt;img src=x onerror=alert(1)&gt;"}},
         "fendur=&lt;img src=x onerror=alert(1)&gt;"},
        {"HPID=%22%27", nullptr, {{"HPID", "&quot;&#39;"}}, "HPID=%22%27"},
        {";CONTADOR=4", nullptr, {{"CONTADOR", "4"}}, ";CONTADOR=4"},
        {"CONTADOR=%00%FF", nullptr, {{"CONTADOR", "{0}{255}"}}, "CONTADOR=%00%FF"},
        {"CONTADOR=3", "Hola", {{"CONTADOR", "3"}}, "CONTADOR=3"},
        // The operator's own file is copied as it stands.
        {"", "<b>x</b>  {0}y   ", {}, ""},
    };
    for (const PageCase& c : cases) {
        cgi::harness::TestRequest req;
        if (*c.cookie) req = with_cookie(B(c.cookie));
        std::optional<std::string> uno;
        if (c.uno) uno = B(c.uno);
        expect_page(run_cgi(COOKIE_REPORT_BIN, req, uno), B(cookie_page(c.shown, c.raw, c.uno ? c.uno : "")),
                    std::string("cookie '") + c.cookie + "'");
    }
}

// A Cookie header that ends in CR LF: the harness refuses to send such a
// header, so the environment is built by hand.
TEST(CookiePage, ControlBytesInTheCookieHeader) {
    Request req;
    req.env = {"HTTP_COOKIE=" + B("a=1{13}{10}")};
    ChildResult r = run(req);
    EXPECT_EQ(show(r.out), show(B(cookie_page({}, "a=1{13}{10}"))));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(CookiePage, FormDataIsDecodedButNeverShown) {
    std::string want = cookie_page({{"CONTADOR", "3"}}, "CONTADOR=3");
    expect_page(run_cgi(COOKIE_REPORT_BIN, {.query = "CONTADOR=9&a=%3C", .headers = {{"Cookie", "CONTADOR=3"}}}), want,
                "a query string");
    expect_page(
        run_cgi(COOKIE_REPORT_BIN,
                {.method = "POST", .headers = {{"Cookie", "CONTADOR=3"}}, .form = {{"CONTADOR", "9"}, {"a", "<"}}}),
        want, "an urlencoded body");
    // By hand: a body that arrives in two writes, and a CONTENT_LENGTH that
    // claims more than is sent (the harness sends what it announces, at once).
    const Request requests[] = {
        {{"HTTP_COOKIE=CONTADOR=3", "REQUEST_METHOD=POST", "CONTENT_LENGTH=11"}, std::nullopt, {"CONTADOR", "=9&a"}},
        {{"HTTP_COOKIE=CONTADOR=3", "REQUEST_METHOD=POST", "CONTENT_LENGTH=10485760"}, std::nullopt, {"a=1"}},
    };
    for (const Request& req : requests) {
        ChildResult r = run(req);
        EXPECT_EQ(show(r.out), show(want));
        EXPECT_EQ(r.exit_code, 0);
    }
}

// ---------------------------------------------------------------------------
// The held response: whatever standard output is, a failure leaves the error
// page alone where the response began, and a normal end leaves the page as a
// plain write would.

struct Output {
    const char* what;
    Stdout kind = Stdout::Pipe;
    bool file = false;     // a regular file...
    std::string before{};  // ...holding these bytes when the program starts
    off_t offset = 0;      // where its fd 1 starts
    bool append = false;   // opened for appending: the response starts at the end

    // The bytes of the file before the response; they stay.
    std::string kept() const { return before.substr(0, append ? before.size() : static_cast<std::size_t>(offset)); }
    // What a response of `sent` bytes that went out as it stands leaves: the
    // kept bytes, the response, and whatever of the file lay beyond it.
    std::string after(const std::string& sent) const {
        std::size_t end = std::min(kept().size() + sent.size(), before.size());
        return kept() + sent + (append ? "" : before.substr(end));
    }
};

std::vector<Output> outputs() {
    const std::string old = std::string(1000, 'A') + std::string(2000, 'B');
    return {
        {"a pipe"},
        {"a stream socket", Stdout::Socket},
        {"a packet socket", Stdout::Packets},
        {"a fresh file", Stdout::Pipe, true},
        {"a file holding more than the page", Stdout::Pipe, true, old},
        {"a file at offset 1000", Stdout::Pipe, true, old, 1000},
        {"a file opened for appending", Stdout::Pipe, true, "earlier response\r\n", 0, true},
    };
}

// Runs `req` with standard output `o`, a fresh copy of its file in `dir`.
ChildResult run_into(const Output& o, const TempDir& dir, const Request& req, const std::string& bin) {
    std::string file = dir.path() + "/out";
    std::filesystem::remove(file);
    if (!o.before.empty()) dir.write("out", o.before);
    return run(req, bin, [&](ChildPlan& plan) {
        plan.stdout_kind = o.kind;
        if (!o.file) return;
        plan.stdout_file = file;
        plan.stdout_offset = o.offset;
        plan.stdout_append = o.append;
    });
}

TEST(HeldResponse, ErrorPageAloneWhereTheResponseBegins) {
    TempDir dir;
    for (const Output& o : outputs()) {
        ChildResult normal = run_into(o, dir, example(), COOKIE_REPORT_BIN);
        EXPECT_EQ(show(normal.out), show(o.after(kExamplePage))) << o.what;
        EXPECT_EQ(normal.exit_code, 0) << o.what;
        // The whole page leaves the process in one write request.
        if (o.kind == Stdout::Packets) {
            EXPECT_EQ(normal.out_reads.size(), 1u) << o.what;
        }

        for (int step = 3; step <= 10; ++step) {
            ChildResult r = run_into(o, dir, example(operator_fault(step)), COOKIE_REPORT_FAULT_BIN);
            // Nothing went out before the failure: nothing of the page stays.
            EXPECT_EQ(show(r.out), show(o.kept() + operator_fault_page(step))) << o.what << ", step " << step;
            EXPECT_EQ(r.exit_code, 0) << o.what << ", step " << step;
            EXPECT_EQ(unplaced(r.err), operator_fault_log(step)) << o.what << ", step " << step;
            if (o.kind == Stdout::Packets) {
                EXPECT_EQ(r.out_reads.size(), 1u) << o.what << ", step " << step;
            }
        }
    }
}

TEST(HeldResponse, FailureAfterALargeFileFollowsWhatWentOut) {
    std::string uno;
    for (std::size_t i = 0; uno.size() < 200000; ++i) uno += "<p>linea " + std::to_string(i) + "</p>\r\n";
    Request req = example(operator_fault(8));
    req.uno = uno;
    TempDir dir;
    for (const Output& o : outputs()) {
        // A packet of its own for every 64 KiB step is not what a server reads.
        if (o.kind == Stdout::Packets) continue;
        ChildResult r = run_into(o, dir, req, COOKIE_REPORT_FAULT_BIN);
        // The file went out in full before the failure: the page follows it.
        // A regular file is cut back instead, to the error page alone.
        std::string sent = o.file ? "" : std::string(kPageHead) + uno;
        EXPECT_EQ(show(r.out), show(o.kept() + sent + operator_fault_page(8))) << o.what;
        EXPECT_EQ(r.exit_code, 0) << o.what;
    }
}

TEST(FaultVariant, FileFailureListsTheBuiltinAndSendFile) {
    ChildResult r = run(example({"7", "file"}), COOKIE_REPORT_FAULT_BIN);
    EXPECT_EQ(r.exit_code, 0);
    const std::string& page = r.out;
    std::size_t from = page.find("Llamada desde SENDFILE(");
    ASSERT_NE(from, std::string::npos) << show(page);
    std::size_t close = page.find(')', from);
    std::string sendfile_level = page.substr(from + 14, close + 1 - from - 14);
    EXPECT_NE(sendfile_level, "SENDFILE(0)");
    const std::string message = "Argument error FOPEN BASE[2021]";
    const std::string main_level = "MAIN(" + std::to_string(page_line("SENDFILE(FAULT_FILE(7")) + ")";
    EXPECT_EQ(show(page), show(error_page(kScriptName, message, {"FOPEN(0)", sendfile_level, main_level}, kContact)));
    // The operator reads the failure in the server's error log: one line.
    EXPECT_EQ(unplaced(r.err), log_line("cookie-report-fault", message, "FOPEN(0)"));
}

TEST(FaultVariant, RejectsBadArguments) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"2", "operator"}, {"11", "operator"}, {"6", "file"}, {"5", "other"}}) {
        ChildResult r = run({{}, std::nullopt, {}, args}, COOKIE_REPORT_FAULT_BIN);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
