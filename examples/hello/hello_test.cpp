// examples/hello under the test harness: the built program as a CGI child
// and, when the library has FastCGI mode, as a FastCGI application.
#include <gtest/gtest.h>

#include "cgi/harness/harness.h"

using namespace cgi::harness;

TEST(Hello, GreetsByName) {
    TestResponse r = RUNCGI(HELLO_BIN, {.query = "name=Mar%C3%ADa+%3Cb%3E%26"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(HEADER(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(HEADER(r, "Cache-Control"), "no-store");
    ASSERT_NE(COOKIE(r, "seen"), nullptr);
    EXPECT_EQ(COOKIE(r, "seen")->attributes, " Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
    EXPECT_EQ(r.body,
              "Hola Mar\xc3\xad"
              "a &lt;b&gt;&amp;\r\n");
}

TEST(Hello, SendsTheFormWithoutAName) {
    TestResponse r = RUNCGI(HELLO_BIN, {.method = "POST", .form = {{"other", "1"}}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(HEADER(r, "Location"), "/hello.html");
}

TEST(Hello, GreetsAsFastCgi) {
    TestResponse r = RUNFASTCGI(HELLO_BIN, {.method = "POST", .form = {{"name", "Ana"}}});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.body, "Hola Ana\r\n");
}
