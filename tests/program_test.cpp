// The CGI program as a web server runs it: a child process with a controlled
// environment and working directory; the whole response, byte for byte.
#include <gtest/gtest.h>

#include <fstream>

#include "support/bytes.h"
#include "support/child.h"
#include "support/page.h"

using namespace testing_support;

namespace {

// Held as a std::string so that the expected pages below can be built with +; it covers the
// response up to the point where the contents of UNO go, so UNO or the first value row follows it
// directly.
const std::string kHead(kPageHead);

// The tests fill this by position (env, uno, body, args), so a new field belongs at the end, or
// the braced requests below change meaning. The environment is given as whole NAME=value strings.
struct Request {
    std::vector<std::string> env{};
    std::optional<std::string> uno{};  // contents of the file UNO, none: no file
    std::vector<std::string> body{};
    std::vector<std::string> args{};
};

// Runs the program once in a fresh directory that holds UNO only when the request has one, so no
// case sees the file of another. The directory object lives until run_child has returned, because
// the child works in it. The request's args follow the program name in argv.
ChildResult run(const Request& req, const std::string& bin = COOKIE_REPORT_BIN, const std::string& stdout_file = "") {
    TempDir dir;
    if (req.uno) dir.write("UNO", *req.uno);
    ChildPlan plan;
    plan.argv = {bin};
    plan.argv.insert(plan.argv.end(), req.args.begin(), req.args.end());
    plan.env = req.env;
    plan.cwd = dir.path();
    plan.stdin_pieces = req.body;
    plan.stdout_file = stdout_file;
    return run_child(plan);
}

// Rows 8 to 14 for the five values (already escaped) and the raw header.
std::string rows(const std::string& contador, const std::string& vistas, const std::string& fendur,
                 const std::string& asp, const std::string& hpid, const std::string& raw) {
    // The second row is labelled VISITAS but shows the cookie VISTAS; a cookie named VISITAS fills
    // nothing. Both SESION rows carry the same label: the first is ASPSESSIONID, the second HPID,
    // so their order alone tells them apart. An absent cookie leaves its row in place with an
    // empty value.
    return "CONTADOR: " + contador + "<br>\r\n" + "VISITAS: " + vistas + "<br>\r\n" + "fendur: " + fendur +
           "<br>\r\n" + "SESION: " + asp + "<br>\r\n" + "SESION: " + hpid + "<br>\r\n" + "*" + raw +
           "*<br>\r\n" + "</BODY></HTML>\r\n";
}

TEST(CookiePage, WorkedExample) {
    ChildResult r = run({{"HTTP_COOKIE=CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2"}, "<BODY>\r\n"});
    // The value row shows the decoded "hola amigo!", while the raw row keeps "hola+amigo%21" as it
    // was sent. The fourth value is empty because no ASPSESSIONID cookie is sent.
    std::string want = kHead + "<BODY>\r\n" +
                       rows("3", "7", "hola amigo!", "", "A1B2", "CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2");
    // 327 is the 249 bytes of the empty page plus 8 for UNO, 17 for the values 3, 7, "hola amigo!"
    // and A1B2, and 53 for the raw header. The count guards the expectation itself, apart from
    // what the program sends.
    EXPECT_EQ(want.size(), 327u);
    EXPECT_EQ(show(r.out), show(want));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(CookiePage, NoCookiesNoFile) {
    for (const char* cookie : {"", "HTTP_COOKIE="}) {
        Request req;
        // The empty string stands for no HTTP_COOKIE at all, the other case for one that is set to
        // nothing; both must give the same page.
        if (*cookie) req.env = {cookie};
        ChildResult r = run(req);
        std::string want = kHead + rows("", "", "", "", "", "");
        EXPECT_EQ(want.size(), 249u);
        EXPECT_EQ(show(r.out), show(want)) << cookie;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
    }
}

struct PageCase {
    const char* cookie;  // {n} notation
    const char* uno;     // nullptr: no file
    // A std::string and not a pointer like its neighbours, since rows() returns a temporary that a
    // pointer would outlive.
    std::string body;    // rows 7 to 14 expected, {n} notation
};

TEST(CookiePage, EdgeCases) {
    // The first six cases fix how names match: case is ignored (contador fills CONTADOR), the
    // whole name must agree (ASPSESSIONIDQWERTY fills nothing), and the first of two equal names
    // wins (1, not 2).
    const PageCase cases[] = {
        {"contador=5", nullptr, rows("5", "", "", "", "", "contador=5")},
        {"FENDUR=x", nullptr, rows("", "", "x", "", "", "FENDUR=x")},
        {"VISITAS=9", nullptr, rows("", "", "", "", "", "VISITAS=9")},
        {"ASPSESSIONIDQWERTY=abc", nullptr, rows("", "", "", "", "", "ASPSESSIONIDQWERTY=abc")},
        {"HPID=7; ASPSESSIONID=8", nullptr, rows("", "", "", "8", "7", "HPID=7; ASPSESSIONID=8")},
        {"CONTADOR=1; contador=2", nullptr, rows("1", "", "", "", "", "CONTADOR=1; contador=2")},
        // Values and the raw header reach the page as text, never as markup.
        {"CONTADOR=%3C%26", nullptr, rows("&lt;&amp;", "", "", "", "", "CONTADOR=%3C%26")},
        {"fendur=<img src=x onerror=alert(1)>", nullptr,
         rows("", "", "&lt;img src=x onerror=alert(1)&gt;", "", "", "fendur=&lt;img src=x onerror=alert(1)&gt;")},
        {"HPID=%22%27", nullptr, rows("", "", "", "", "&quot;&#39;", "HPID=%22%27")},
        {"a=1{13}{10}", nullptr, rows("", "", "", "", "", "a=1{13}{10}")},
        {";CONTADOR=4", nullptr, rows("4", "", "", "", "", ";CONTADOR=4")},
        {"CONTADOR=%00%FF", nullptr, rows("{0}{255}", "", "", "", "", "CONTADOR=%00%FF")},
        {"CONTADOR=3", "Hola", "Hola" + rows("3", "", "", "", "", "CONTADOR=3")},
        // The operator's own file is copied as it stands.
        {"", "<b>x</b>  {0}y   ", "<b>x</b>  {0}y   " + rows("", "", "", "", "", "")},
    };
    for (const PageCase& c : cases) {
        Request req;
        if (*c.cookie) req.env = {"HTTP_COOKIE=" + B(c.cookie)};
        if (c.uno) req.uno = B(c.uno);
        ChildResult r = run(req);
        // B turns {n} into the byte n on the expected side just as it did for the input, so {0}
        // compares as a real zero byte. The head stays outside B because it is not written in that
        // notation.
        EXPECT_EQ(show(r.out), show(kHead + B(c.body))) << "cookie '" << c.cookie << "'";
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CookiePage, FormDataIsDecodedButNeverShown) {
    std::string want = kHead + rows("3", "", "", "", "", "CONTADOR=3");
    // Each form sends CONTADOR=9 or another field beside the cookie CONTADOR=3, and the page must
    // still show 3. The second body is split between the name and its "=". The third announces
    // 2000000000 bytes but sends three, so the input ends early and the page must come all the
    // same.
    const Request requests[] = {
        {{"HTTP_COOKIE=CONTADOR=3", "REQUEST_METHOD=GET", "QUERY_STRING=CONTADOR=9&a=%3C"}},
        {{"HTTP_COOKIE=CONTADOR=3", "REQUEST_METHOD=POST", "CONTENT_LENGTH=11"}, std::nullopt, {"CONTADOR", "=9&a"}},
        {{"HTTP_COOKIE=CONTADOR=3", "REQUEST_METHOD=POST", "CONTENT_LENGTH=2000000000"}, std::nullopt, {"a=1"}},
    };
    for (const Request& req : requests) {
        ChildResult r = run(req);
        EXPECT_EQ(show(r.out), show(want));
        EXPECT_EQ(r.exit_code, 0);
    }
}

// The line of MAIN's source that holds `marker`: the trace must name it.
unsigned main_line(const std::string& marker) {
    // Read from the source at run time, so edits that move lines in page.cpp need no change here.
    // The first line holding the marker counts, so the marker must not appear earlier in that
    // file, not even in a comment.
    std::ifstream src(CGI_SOURCE_DIR "/app/page.cpp");
    std::string line;
    for (unsigned n = 1; std::getline(src, line); ++n)
        if (line.find(marker) != std::string::npos) return n;
    ADD_FAILURE() << marker << " not found in app/page.cpp";
    return 0;
}

// The trace runs from the innermost level to MAIN, one line each. COOKIE_REPORT_CONTACT is joined
// to its neighbours as a string literal, so the macro must expand to one.
std::string error_page(const std::string& message, const std::vector<std::string>& trace) {
    std::string p = "Status: 500 Internal Server Error\r\nContent-type: text/html\r\n\r\n"
                    "<H2>Error en /cgi-bin/cookie-report</H2>\r\n"
                    "El siguiente error ha ocurrido:\r\n"
                    "<B>" + message + "</B><BR>\r\n";
    for (const std::string& t : trace) p += "Llamada desde " + t + "<BR>\r\n";
    p += "<BR><BR>\r\n"
         "<I>Por favor,</I> apunte que estaba haciendo cuando este problema ocurrio,\r\n"
         "para identificarlo y corregirlo.<BR>\r\n"
         "Por favor contacte a:<A HREF=mailto:" COOKIE_REPORT_CONTACT "><ADDRESS>&lt;" COOKIE_REPORT_CONTACT
         "&gt;</ADDRESS></A>\r\n"
         "</BODY></HTML>\r\n";
    return p;
}

TEST(FaultVariant, OperatorFailureBeforeEachStep) {
    const std::string cookie = "CONTADOR=3; VISTAS=7; fendur=hola+amigo%21; HPID=A1B2";
    const std::string uno = "<BODY>\r\n";
    const std::string full = kHead + uno + rows("3", "7", "hola amigo!", "", "A1B2", cookie);
    TempDir out_dir;
    for (int step = 3; step <= 10; ++step) {
        Request req{{"HTTP_COOKIE=" + cookie, "SCRIPT_NAME=/cgi-bin/cookie-report"}, uno, {}, {std::to_string(step), "operator"}};
        // The closing parenthesis belongs to the marker: it keeps a step from matching a longer
        // number that begins with the same digits.
        std::string page = error_page("Argument error + BASE[1081]",
                                      {"MAIN(" + std::to_string(main_line("FAULT_POINT(" + std::to_string(step) + ")")) + ")"});
        ChildResult piped = run(req, COOKIE_REPORT_FAULT_BIN);
        // Nothing went out before the failure: the response is the error page alone.
        EXPECT_EQ(show(piped.out), show(page)) << "step " << step;
        // The exit code stays 0 although the page reports a 500: the failure is told by the Status
        // line.
        EXPECT_EQ(piped.exit_code, 0);

        // Into a regular file that already holds a longer page: the error page alone.
        std::string file = out_dir.write("out" + std::to_string(step), full + full);
        ChildResult filed = run(req, COOKIE_REPORT_FAULT_BIN, file);
        EXPECT_EQ(show(filed.out), show(page)) << "step " << step;
        EXPECT_EQ(filed.exit_code, 0);
    }
}

TEST(FaultVariant, FileFailureListsTheBuiltinAndSendFile) {
    Request req{{"SCRIPT_NAME=/cgi-bin/cookie-report"}, "<BODY>\r\n", {}, {"7", "file"}};
    ChildResult r = run(req, COOKIE_REPORT_FAULT_BIN);
    EXPECT_EQ(r.exit_code, 0);
    const std::string& page = r.out;
    std::size_t from = page.find("Llamada desde SENDFILE(");
    // Stops the test here, since the offsets below mean nothing without a match.
    ASSERT_NE(from, std::string::npos) << show(page);
    std::size_t close = page.find(')', from);
    // Skips the 14 characters of "Llamada desde " and keeps the closing parenthesis, which leaves
    // SENDFILE(n).
    std::string sendfile_level = page.substr(from + 14, close + 1 - from - 14);
    // The line inside SENDFILE is not fixed by this test, only that it is not 0. The level read
    // from the page then goes into the expected trace, so the rest is still compared byte for
    // byte.
    EXPECT_NE(sendfile_level, "SENDFILE(0)");
    EXPECT_EQ(show(page), show(error_page("Argument error FOPEN BASE[2021]",
                                          {"FOPEN(0)", sendfile_level,
                                           "MAIN(" + std::to_string(main_line("SENDFILE(FAULT_FILE(7")) + ")"})));
    // The operator reads the failure in the server's error log: one line.
    EXPECT_NE(r.err.find("error: Argument error FOPEN BASE[2021] in FOPEN(0)\n"), std::string::npos) << r.err;
}

TEST(FaultVariant, RejectsBadArguments) {
    // Steps 2 and 11 lie just outside the range 3 to 10, "file" is refused at step 6, and "other"
    // is no known kind. The first element spells out its type because the loop cannot deduce one
    // from braces alone.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"2", "operator"}, {"11", "operator"},
                                          {"6", "file"}, {"5", "other"}}) {
        ChildResult r = run({{}, std::nullopt, {}, args}, COOKIE_REPORT_FAULT_BIN);
        EXPECT_EQ(r.exit_code, 2);
        // A refused command line must leave standard output empty, without even an error page.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
