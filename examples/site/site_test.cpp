// examples/site under the test harness: the built program as a CGI child and
// as a FastCGI application (when the library has FastCGI mode), each answer
// of the site checked: the form, 422, 303 with the cookie, the page to follow
// and the stored upload, JSON by Accept, 404, 405 with Allow, 413, gzip and
// 304. The same tests drive the Go twin (examples/site/go), a program the
// harness starts the same two ways, when $SITE_GO_BIN names it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "cgi/harness/harness.h"

using namespace cgi::harness;
namespace fs = std::filesystem;

// Which program, and how it is run.
struct Program {
    const char* name;
    // Takes the program from SITE_GO_BIN instead of SITE_BIN; without that variable the test is
    // skipped, not failed.
    bool go;
    bool fastcgi;
    // GoogleTest finds this friend by argument type and prints the name where it would otherwise
    // dump the struct's bytes.
    friend void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }
};

class SiteBase : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array. Each test
        // gets its own folder and sees no other test's uploads.
        char tmpl[] = "/tmp/site-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp; dir is then still empty and there is
        // nothing to remove.
        if (!dir.empty()) fs::remove_all(dir);
    }
    // The request is taken by value, so the settings added here stay out of the caller's copy,
    // such as a row of the case table.
    TestResponse run(TestRequest r, bool fastcgi = false, const std::string& path = SITE_BIN) {
        // The site puts this before /done in its redirect, so the Location expected below starts
        // with /app/site.
        r.script_name = "/app/site";
        r.env.push_back({"SITE_UPLOADS", dir + "/uploads"});
        // net/http/fcgi keeps no SCRIPT_NAME: the Go twin finds its own from the program's file name.
        r.env.push_back({"SCRIPT_FILENAME", "/srv/app/site"});
        r.cwd = dir;  // a FastCGI process takes its folder from its start: "uploads" here
        return fastcgi ? RUNFASTCGI(path, r) : RUNCGI(path, r);
    }
    std::string dir;
};

// For tests of SITE_BIN alone, where the test itself chooses between CGI and FastCGI.
class Site : public SiteBase {};

// Every answer from each program, as a CGI and as a FastCGI application.
class SiteTwin : public SiteBase, public ::testing::WithParamInterface<Program> {
protected:
    void SetUp() override {
        if (GetParam().go) {
            const char* go = std::getenv("SITE_GO_BIN");
            // The skip returns from SetUp before the base class runs, so no temporary folder is
            // made for it.
            if (go == nullptr || *go == '\0') GTEST_SKIP() << "the Go twin: SITE_GO_BIN names no built program (no go)";
            path = go;
        }
        SiteBase::SetUp();
    }
    // Hides the base run, so a parameterized test cannot forget its program or mode.
    TestResponse run(TestRequest r) { return SiteBase::run(std::move(r), GetParam().fastcgi, path); }
    std::string path = SITE_BIN;
};

// The last argument turns each name into the test's suffix, as in go_fastcgi; GoogleTest wants
// these unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, SiteTwin,
                         ::testing::Values(Program{"cgi", false, false}, Program{"fastcgi", false, true},
                                           Program{"go_cgi", true, false}, Program{"go_fastcgi", true, true}),
                         [](const ::testing::TestParamInfo<Program>& p) { return std::string(p.param.name); });

// Passes every check of the form, so a test that uses it reaches the upload and the redirect. The
// two topics keep their order and come back as news,offers.
std::vector<FormPart> good_parts(std::string photo) {
    return {{.name = "name", .data = "Ana"},
            {.name = "email", .data = "ana@example.org"},
            {.name = "age", .data = "30"},
            {.name = "topics", .data = "news"},
            {.name = "topics", .data = "offers"},
            {.name = "agree", .data = "yes"},
            {.name = "photo", .data = photo, .filename = "me.png", .content_type = "image/png"}};
}

TEST_P(SiteTwin, AnswersEachPathAndMethod) {
    struct Case {
        const char* what;
        TestRequest request;
        int status;
        // Compared exactly: an empty text demands that the answer carry no Allow value.
        const char* allow;
        // Only searched for within the body; an empty text is found at position 0 and so accepts
        // any body.
        const char* body_has;
    } cases[] = {
        {"the form", {}, 200, "", "name=\"topics\" value=\"events\""},
        {"the form, path /", {.path_info = "/"}, 200, "", "<form method=\"post\""},
        {"unknown path", {.path_info = "/nope"}, 404, "", "404 page not found"},
        {"PUT on the form",
         {.method = "PUT", .body = "x", .content_type = "text/plain"},
         405,
         "GET, HEAD, POST",
         "Method Not Allowed"},
        {"POST on /done", {.method = "POST", .path_info = "/done", .form = {{"a", "1"}}}, 405, "GET, HEAD", ""},
        {"done without a session", {.path_info = "/done"}, 200, "", "You have not signed up yet."},
        {"a cross-site POST",
         {.method = "POST",
          .headers = {{"Host", "site.example"}, {"Sec-Fetch-Site", "cross-site"}},
          .form = {{"a", "1"}}},
         403,
         "",
         "cross-origin request detected from Sec-Fetch-Site header"},
        {"an old browser's cross-origin POST",
         {.method = "POST",
          .headers = {{"Host", "site.example"}, {"Origin", "https://evil.example"}},
          .form = {{"a", "1"}}},
         403,
         "",
         "Origin does not match Host"},
        {"a same-origin POST reaches the form's checks",
         {.method = "POST",
          .headers = {{"Host", "site.example"}, {"Origin", "http://site.example"}},
          .form = {{"a", "1"}}},
         422,
         "",
         "name: give 1 to 40 characters"},
    };
    for (const Case& c : cases) {
        // Names the row in failure messages. A harness error ends the whole table, while a wrong
        // status, header or body lets the later rows run.
        SCOPED_TRACE(c.what);
        TestResponse r = run(c.request);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(HEADER(r, "Allow"), c.allow);
        EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
    }
}

// Each field breaks one rule: the name is empty, the email has no @, 9 is below 13, cats is no
// topic and agree is absent. The five messages must come in the form's order.
TEST_P(SiteTwin, RefusesABadFormWithTheMessages) {
    TestResponse r =
        run({.method = "POST", .form = {{"name", ""}, {"email", "nope"}, {"age", "9"}, {"topics", "cats"}}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body,
              "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign up</title></head><body><ul "
              "id=\"errors\">\r\n<li>name: give 1 to 40 characters</li>\r\n<li>email: not an address</li>\r\n"
              "<li>age: a whole number from 13 to 120</li>\r\n<li>topics: unknown topic</li>\r\n"
              "<li>agree: the terms must be accepted</li>\r\n</ul><p><a href=\"./\">Back to the form</a></p>"
              "</body></html>\r\n");
    // Only the topics are missing here, so the JSON list holds one message and no comma. The
    // address a@b passes because the site looks for nothing but an @.
    TestResponse j = run({.method = "POST",
                          .headers = {{"Accept", "application/json"}},
                          .form = {{"name", "Ana"}, {"email", "a@b"}, {"age", "30"}, {"agree", "yes"}}});
    EXPECT_EQ(j.status, 422);
    EXPECT_EQ(HEADER(j, "Content-Type"), "application/json; charset=utf-8");
    // The same address answers HTML or JSON, so a cache must be told that the answer depends on
    // Accept.
    EXPECT_EQ(HEADER(j, "Vary"), "Accept");
    EXPECT_EQ(j.body, "{\"errors\":[\"topics: choose at least one\"]}\r\n");
}

TEST_P(SiteTwin, SignsUpStoresThePhotoAndRedirects) {
    // The length is given because the bytes include a NUL, where a plain C string would end. The
    // dashes and line ends resemble pieces of a multipart delimiter and must survive the parsing.
    std::string photo("\x89PNG\r\n\0\x01--x\r\n", 13);
    TestResponse r = run({.method = "POST", .parts = good_parts(photo)});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(HEADER(r, "Location"), "/app/site/done?topics=news,offers&photo=me.png&bytes=13");
    // Fatal, since the next line dereferences the pointer.
    ASSERT_NE(COOKIE(r, "sid"), nullptr);
    const std::string sid = COOKIE(r, "sid")->value;
    // The id is a 64-bit hash written as 16 hex digits. It also names the stored file, which is
    // how the cookie's value leads to the upload below.
    EXPECT_EQ(sid.size(), 16u);
    EXPECT_EQ(COOKIE(r, "sid")->attributes, " Path=/; Max-Age=86400; Secure; HttpOnly; SameSite=Lax");
    std::ifstream stored(dir + "/uploads/" + sid, std::ios::binary);
    std::stringstream bytes;
    bytes << stored.rdbuf();
    // Equality over all 13 bytes shows that nothing was cut at the NUL and no line end was
    // converted.
    EXPECT_EQ(bytes.str(), photo);

    // The cookie is handed over by the test, as a browser would do when following the redirect.
    TestResponse done =
        run({.path_info = "/done", .headers = {{"Accept", "application/json"}}, .cookies = {{"sid", sid}}});
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "{\"signed_up\":true}\r\n");

    // The page the redirect leads to shows what was sent, escaped.
    TestResponse shown = run({.path_info = "/done",
                              .query = "topics=news,events&photo=%3Cb%3E%20%22x%22.png&bytes=7",
                              .cookies = {{"sid", sid}}});
    EXPECT_EQ(shown.status, 200);
    // The page repeats the query and does not look at the stored file: it says 7 bytes although
    // the upload had 13. The photo's name arrives percent-encoded, is decoded, and leaves with its
    // markup escaped.
    EXPECT_EQ(shown.body,
              "<p>Thank you for signing up.</p>\r\n<p>Topics: <span id=\"topics\">news,events</span></p>\r\n"
              "<p>Photo: <span id=\"photo\">&lt;b&gt; &quot;x&quot;.png</span>, <span id=\"bytes\">7</span> "
              "bytes</p>\r\n");
}

TEST_P(SiteTwin, RefusesABodyOverOneMebibyte) {
    // The value alone is 1048576 bytes, exactly the site's limit, so the field's name takes the
    // body over it.
    TestResponse r = run({.method = "POST", .form = {{"name", std::string(1 << 20, 'a')}}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 413);
}

TEST_P(SiteTwin, CompressesAndRevalidatesTheForm) {
    TestResponse r = run({.headers = {{"Accept-Encoding", "gzip"}}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(HEADER(r, "Content-Encoding"), "gzip");
    std::string etag(HEADER(r, "ETag"));
    // An empty tag would make the second request unconditional, so the test stops here.
    ASSERT_NE(etag, "");
    // Repeats Accept-Encoding so that the tag is checked against the same coded page it came from.
    TestResponse again = run({.headers = {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
}

TEST_F(Site, SignsUpAsFastCgi) {
    TestResponse r = run({.method = "POST", .parts = good_parts("abc")}, true);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 303);
    // Checks only that the file exists under the cookie's id; its bytes are compared in the
    // SiteTwin test.
    EXPECT_TRUE(fs::exists(dir + "/uploads/" + COOKIE(r, "sid")->value));
}
