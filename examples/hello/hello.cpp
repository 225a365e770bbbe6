#include "cgi/cgi.h"

void MAIN(cgi::Site at = cgi::Site::current()) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);           // a level of the call trace
    INITCGI("webmaster@example.org");  // decode the request
    INSTALLHANDLER(BLOCK([](const ErrorRecord& r) { ERRORCGI(r); }));
    std::string name = GETCGIVALUE("name");
    if (name.empty()) {  // no name: to the form, with a 303
        REDIRECT(303, "/hello.html");
        QUIT();
    }
    SETSTATUS(200);  // the header block, held until the body
    SETHEADER("Cache-Control", "no-store");
    SETCOOKIE(
        {.name = "seen", .value = "1", .path = "/", .max_age = 3600, .http_only = true, .same_site = SameSite::Lax});
    SEND(join({"Hola ", HTMLESCAPE(name)}));  // the first body line ends the block
    QUIT();
}

int main() {
    return cgi::RUN([] { MAIN(); });
}
