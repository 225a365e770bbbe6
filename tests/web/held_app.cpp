// A small program that answers with the held response put to use (COMPRESS,
// VALIDATE; cgi/response/compress.h, held.h) for the web tests
// (tests/web/held_test.py) under lighttpd and nginx, as a CGI and as a
// FastCGI application, and in Chromium. The query says what to answer:
//   size=N      an HTML page of N bytes (default 20000)
//   prefer=C    the coding C first in the program's order (a tie goes to it)
//   fail=1      the first half is sent (SENDFLUSH), then a failure
//   echo=1      the request's Accept-Encoding as the page, uncoded
#include <string>

#include "cgi/cgi.h"

namespace {

std::string page(std::size_t size) {
    std::string p = "<html><body><pre>\n";
    for (unsigned i = 0; p.size() < size; ++i)
        p += "Row " + std::to_string(i * 7919 % 100003) + ": lorem ipsum dolor sit amet\n";
    p.resize(size);
    return p;
}

void MAIN(cgi::Site at = cgi::Site::current()) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);
    INITCGI("webmaster@example.org");
    INSTALLHANDLER(BLOCK([](const ErrorRecord& r) { ERRORCGI(r); }));
    if (GETCGIVALUE("echo") == "1") {
        SETCONTENTTYPE("text/plain");
        SEND(join({"accept-encoding=", GETENV("HTTP_ACCEPT_ENCODING")}));
        return;
    }
    Compression how;
    std::string prefer = GETCGIVALUE("prefer");
    if (!prefer.empty()) how.codings.insert(how.codings.begin(), prefer);
    COMPRESS(how);
    VALIDATE();
    SETHEADER("Cache-Control", "max-age=0, must-revalidate");
    std::string size = GETCGIVALUE("size");
    std::string text = page(size.empty() ? 20000 : std::stoul(size));
    if (GETCGIVALUE("fail") == "1") {
        SENDSTREAM(text.substr(0, text.size() / 2));
        SENDFLUSH();
        (void)join({std::nullopt});  // an argument error: the error page follows
    }
    SENDSTREAM(text);
}

}  // namespace

int main() {
    return cgi::RUN([] { MAIN(); });
}
