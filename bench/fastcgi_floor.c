/* The floor of the FastCGI benchmark: the least a FastCGI application on
 * libfcgi's FCGX_ API can do to answer the benchmark requests with the same
 * bytes as cookie-report in FastCGI mode.
 *
 * Started with a listening socket on descriptor 0 (lighttpd's bin-path,
 * spawn-fcgi), it answers request after request: the page from the request's
 * HTTP_COOKIE (bench/floor_page.h), handed to libfcgi in one FCGX_PutStr, and
 * sent with the end of the request by FCGX_Finish_r. One request at a time, no
 * body read, no failure handling. Built static against libfcgi.a, like the
 * program it is measured against. */
#include <fcgiapp.h>

#include "floor_page.h"

int main(void) {
    FCGX_Request req;
    if (FCGX_Init() != 0 || FCGX_InitRequest(&req, 0, 0) != 0) return 1;
    while (FCGX_Accept_r(&req) >= 0) {
        page_build(FCGX_GetParam("HTTP_COOKIE", req.envp));
        FCGX_PutStr(out, (int)len, req.out);
        FCGX_Finish_r(&req);
    }
    return 0;
}
