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

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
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
    } else if (which == "named") {
        // The download's name comes with the request (?hex=, any bytes, in hex:
        // servers refuse some escaped bytes in a URL).
        SETCONTENTTYPE("text/plain");
        SETDISPOSITION("attachment", from_hex(GETCGIVALUE("hex")));
        SENDSTREAM("data");
    } else if (which == "paths") {
        // Cookies a browser must send back to /cgi-bin/response-app.
        SETCOOKIE({.name = "p_root", .value = "1", .path = "/"});
        SETCOOKIE({.name = "p_folder", .value = "1", .path = "/cgi-bin"});
        SETCOOKIE({.name = "p_program", .value = "1", .path = "/cgi-bin/response-app"});
        SETCOOKIE({.name = "p_marks", .value = "1", .path = "/cgi-bin/!$&'()*+,=@~"});
        SETCOOKIE({.name = "p_gone", .value = "1", .path = "/", .max_age = -5});
        SETCOOKIE({.name = "p_zero", .value = "1", .path = "/", .max_age = 0});
        SEND("paths set");
    } else if (which == "badpath") {
        // A path no request matches: refused before anything is written.
        SETCOOKIE({.name = "p_before", .value = "1", .path = "/"});
        SETCOOKIE({.name = "p_blank", .value = "1", .path = from_hex(GETCGIVALUE("hex"))});
        SEND("never");
    } else if (which == "location") {
        // A local path beside a 200: a server would serve that URL in place.
        SETHEADER("Location", "/cgi-bin/response-app?case=status");
        SEND("here");
    } else if (which == "echo") {
        SETCONTENTTYPE("text/plain");
        SEND(join({"cookie: ", GETENV("HTTP_COOKIE")}));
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
