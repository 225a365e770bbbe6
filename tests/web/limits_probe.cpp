// A program for the web tests of the request limits: answers with the raw
// body as it arrived, after a line that says what it saw of HTTP_PROXY
// (getenv of three spellings, then GETENV) and one of the Authorization
// header's Basic credentials, as a CGI or a FastCGI application.
#include <cstdlib>
#include <string>

#include "cgi/cgi.h"

namespace {

void probe() {
    using namespace cgi;
    INITCGI("x@example.org");
    SENDSTATUS();
    SEND("");
    std::string proxy;
    for (const char* n : {"HTTP_PROXY", "http_proxy", "Http_Proxy"}) proxy += std::getenv(n) ? "+" : "-";
    SEND(join({"proxy ", proxy, " [", GETENV("HTTP_PROXY"), "] ", GETENV("REQUEST_METHOD")}));
    Authorization a = AUTHORIZATION();
    SEND(join({"auth ",
               a.scheme == AuthScheme::Basic  ? "basic"
               : a.scheme == AuthScheme::None ? "none"
                                              : "other",
               " [", a.user, "] [", a.password, "]"}));
    SENDSTREAM(REQUESTBODY());
    QUIT();
}

}  // namespace

int main() { return cgi::RUN(probe); }
