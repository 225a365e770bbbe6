// The CGI program: one process per request, MAIN runs once.
#include "app/page.h"
#include "cgi/failure.h"

int main() { return cgi::RUN([] { MAIN(); }); }
