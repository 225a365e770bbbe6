/* The floor of the whole-process benchmark: the least a program can do to
 * answer the benchmark requests with the same bytes as cookie-report.
 *
 * It builds the page from HTTP_COOKIE (bench/floor_page.h) and writes the
 * whole response with one write. Built static, like the program it is
 * measured against. Built with FLOOR_PROTECTED it first enters the sandbox
 * the program enters (bench/floor_protect.cpp): the floor with the same
 * protections. */
#include <stdlib.h>

#include "floor_page.h"

#ifdef FLOOR_PROTECTED
void floor_protect(void);
#endif

int main(void) {
#ifdef FLOOR_PROTECTED
    floor_protect();
#endif
    page_build(getenv("HTTP_COOKIE"));
    const char *p = out;
    while (len > 0) {
        ssize_t n = write(1, p, len);
        if (n <= 0) return 1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}
