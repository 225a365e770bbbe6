// MAIN: sets the library up, installs the error page as the failure handler and
// writes the cookie report page, one line at a time.
#include "app/page.h"

#include <string_view>

#include "cgi/cgi.h"

#ifndef COOKIE_REPORT_CONTACT
#error "COOKIE_REPORT_CONTACT is a build setting: the build defines it"
#endif

#ifdef COOKIE_REPORT_FAULT
// The test-only variant raises one failure before a chosen step (app/fault.h).
#include "app/fault.h"
#define FAULT_POINT(step) fault::before_step(step, ::cgi::Site::current())
#define FAULT_FILE(step, name) fault::file_name(step, name)
#else
#define FAULT_POINT(step) ((void)0)
#define FAULT_FILE(step, name) (name)
#endif

void MAIN(cgi::Site at) {
    using namespace cgi;
    CGI_ROUTINE("MAIN", at);
    INITCGI(COOKIE_REPORT_CONTACT);
    INSTALLHANDLER(BLOCK([](const ErrorRecord& record) { ERRORCGI(record); }));
    FAULT_POINT(3);
    SENDSTATUS();
    FAULT_POINT(4);
    SENDCOOKIE("XFENDUR", "vumo");
    FAULT_POINT(5);
    SEND("");
    FAULT_POINT(6);
    SENDTITLE("uso de cookies");
    FAULT_POINT(7);
    SENDFILE(FAULT_FILE(7, "UNO"));
    FAULT_POINT(8);
    for (const page::Row& row : page::kRows) {
        // Cookie values are the visitor's: they reach the page as text, not markup.
        std::string value = GETCOOKIEVALUE(row.cookie);
        SEND(join({row.label, HTMLESCAPE(value), "<br>"}));
    }
    FAULT_POINT(9);
    SEND(join({"*", HTMLESCAPE(GETENV("HTTP_COOKIE")), "*<br>"}));
    FAULT_POINT(10);
    SENDFOOTER();
    QUIT();
}
