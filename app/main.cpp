// The program: MAIN once per request, as a CGI (one process per request) or
// as a FastCGI application (started with a listening socket on descriptor 0).
// It reads one file, UNO, from its working folder.
#include "app/page.h"
#include "cgi/startup/run.h"

int main() {
    return cgi::RUN([] { MAIN(); }, {"UNO"});
}
