#include "cgi/cgi.h"

void MAIN(cgi::Site at = cgi::Site::current()) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);
    INITCGI("webmaster@example.org");
    INSTALLHANDLER(BLOCK([](const ErrorRecord& r) { ERRORCGI(r); }));
    COMPRESS();                              // gzip, br or zstd, as the client prefers
    VALIDATE();                              // an ETag; 304 when the client holds the page
    SETHEADER("Cache-Control", "no-cache");  // keep it, but ask again each time
    SEND("<ul>");
    for (int i = 1; i <= 100; ++i) SEND(join({"<li>Row ", std::to_string(i), " of the report</li>"}));
    SEND("</ul>");
    QUIT();  // the page goes out whole: coded, or a 304
}

int main() {
    return cgi::RUN([] { MAIN(); });
}
