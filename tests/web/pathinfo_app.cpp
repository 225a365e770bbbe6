// A small program for the deployment test of scripts/lighttpd-conf
// (tests/web/lighttpd_conf_test.py): it answers with the path it was
// reached by, its process id and whether it runs as a FastCGI application,
// one "NAME=VALUE" line each, so that the test sees which of mod_cgi and
// mod_fastcgi ran it.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cgi/cgi.h"

namespace {

// Descriptor 0 is a listening socket when the server started the program
// as a FastCGI application (what RUN itself looks at), read before the sandbox.
bool fastcgi = false;

void MAIN(cgi::Site at = cgi::Site::current()) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);
    INITCGI("webmaster@example.org");
    SETCONTENTTYPE("text/plain");
    SEND(join({"SCRIPT_NAME=", GETENV("SCRIPT_NAME")}));
    SEND(join({"PATH_INFO=", GETENV("PATH_INFO")}));
    SEND(join({"pid=", std::to_string(getpid())}));
    SEND(join({"mode=", fastcgi ? "fastcgi" : "cgi"}));
    SEND(join({"body=", std::to_string(REQUESTBODY().size())}));
    QUIT();
}

}  // namespace

int main() {
    int listening = 0;
    socklen_t size = sizeof listening;
    fastcgi = getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening;
    return cgi::RUN([] { MAIN(); });
}
