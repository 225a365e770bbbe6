#include "cgi/cgi.h"

void MAIN(cgi::Site at = cgi::Site::current()) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);             // a level of the call trace
    INITCGI("webmaster@example.org");    // decode the request
    INSTALLHANDLER(BLOCK([](const ErrorRecord& r) { ERRORCGI(r); }));
    SENDSTATUS();
    SENDCOOKIE("SEEN", "1");             // ends the header block
    SEND(join({"Hola ", HTMLESCAPE(GETCGIVALUE("name"))}));
    QUIT();
}

int main() { return cgi::RUN([] { MAIN(); }); }
