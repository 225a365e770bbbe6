// A small program that answers with the header routines (cgi/response/
// header.h, cookie.h), one case per query (?case=NAME), for the web tests
// (tests/web/response_test.py) under lighttpd and nginx, as a CGI and as a
// FastCGI application, and in Chromium.
#include <string>

#include "cgi/cgi.h"

namespace {

void cookies() {
    using namespace cgi;
    // The expiry comes with the request (?exp=SECONDS), so that the test can
    // pick one within the 400 days a browser keeps a cookie.
    std::time_t expires = static_cast<std::time_t>(std::stoll("0" + GETCGIVALUE("exp")));
    SETCOOKIE({.name = "c_plain", .value = "plain"});
    SETCOOKIE({.name = "c_path", .value = "path", .path = "/cgi-bin"});
    SETCOOKIE({.name = "c_maxage", .value = "maxage", .path = "/", .max_age = 3600});
    SETCOOKIE({.name = "c_expires", .value = "expires", .path = "/", .expires = expires});
    SETCOOKIE({.name = "c_httponly", .value = "httponly", .path = "/", .http_only = true});
    SETCOOKIE({.name = "c_secure", .value = "secure", .path = "/", .secure = true});
    SETCOOKIE({.name = "c_strict", .value = "strict", .path = "/", .same_site = SameSite::Strict});
    SETCOOKIE({.name = "c_lax", .value = "lax", .path = "/", .same_site = SameSite::Lax});
    SETCOOKIE({.name = "c_none", .value = "none", .path = "/", .secure = true, .same_site = SameSite::None});
    SETCOOKIE({.name = "__Secure-s", .value = "s", .path = "/", .secure = true});
    SETCOOKIE({.name = "__Host-h",
               .value = "h",
               .path = "/",
               .secure = true,
               .http_only = true,
               .same_site = SameSite::Strict});
    SETCOOKIE({.name = "c_encoded", .value = COOKIEENCODE("a b;c"), .path = "/"});
    SEND("cookies set");
}

void fail_here() { (void)cgi::join({std::nullopt}); }

void own_page(const cgi::ErrorRecord&, std::string_view trace) {
    cgi::SEND("<p>Our own error page</p>");
    cgi::SEND(cgi::join({"<p>trace: ", cgi::HTMLESCAPE(trace), "</p>"}));
}

void MAIN(cgi::Site at = cgi::Site::current()) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);
    INITCGI("webmaster@example.org");
    std::string which = GETCGIVALUE("case");
    if (which == "early") {
        // A failure before the program's handler: the default handler's bare 500.
        SETCOOKIE({.name = "c_early", .value = "1"});
        fail_here();
    }
    INSTALLHANDLER(BLOCK([](const ErrorRecord& r) { ERRORCGI(r); }));
    if (which == "status") {
        SETSTATUS(422);
        ADDHEADER("X-Test", "one");
        ADDHEADER("X-Test", "two");
        SETHEADER("Cache-Control", "no-cache");
        SETHEADER("Cache-Control", "no-store");
        SETCONTENTTYPE("text/plain");
        SEND("unprocessable");
    } else if (which == "cookies") {
        cookies();
    } else if (which == "inject") {
        // The value comes from the request: CR LF in it must not start a line.
        SETCOOKIE({.name = "c_before", .value = "1", .path = "/"});
        SETHEADER("X-Echo", GETCGIVALUE("v"));
        SEND("never");
    } else if (which == "redirect") {
        REDIRECT(static_cast<int>(std::stol("0" + GETCGIVALUE("code"))), GETCGIVALUE("to"));
        SEND("moved");
    } else if (which == "hostdomain") {
        SETCOOKIE({.name = "c_before", .value = "1", .path = "/"});
        SETCOOKIE({.name = "__Host-d", .value = "1", .path = "/", .domain = "127.0.0.1", .secure = true});
        SEND("never");
    } else if (which == "delete") {
        DELETECOOKIE({.name = "c_plain", .value = ""});
        DELETECOOKIE({.name = "__Host-h", .value = "", .path = "/", .secure = true});
        SEND("deleted");
    } else if (which == "ownpage") {
        ERRORPAGE(own_page, GETCGIVALUE("trace") == "1");
        SETSTATUS(201);
        SETCOOKIE({.name = "c_secret", .value = "1", .path = "/"});
        fail_here();
    } else if (which == "nobody") {
        SETSTATUS(204);
    } else if (which == "download") {
        SETCONTENTTYPE("text/plain");
        SETDISPOSITION("attachment", "a\xc3\xb1o \"1\".txt");
        SEND("data");
    } else if (which == "log") {
        LOGLINE("response-app note \x01\xc2\x85 end");
        SETCONTENTTYPE("text/plain");
        SEND("logged");
    } else {
        SETSTATUS(404);
        SEND("no such case");
    }
    QUIT();
}

}  // namespace

int main() {
    return cgi::RUN([] { MAIN(); });
}
