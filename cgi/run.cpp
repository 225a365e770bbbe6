#include "cgi/run.h"

#include <malloc.h>

#include "cgi/decode_internal.h"
#include "cgi/fastcgi.h"
#include "cgi/failure.h"
#include "cgi/output.h"
#include "cgi/trace.h"

namespace cgi {

int RUN(void (*entry)()) {
    prepare_process();
    if (!fastcgi::listening()) {
        out::begin();
        entry();
        QUIT();
    }
    // Large blocks (a request body, a big table) come straight from the
    // kernel and go back when the request is done, so a process that lives
    // for many requests does not keep the heap of its largest one, nor grow
    // it by fragments. A fixed threshold also stops glibc from raising it.
#ifdef M_MMAP_THRESHOLD
    (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    while (fastcgi::accept()) {
        serve_request(entry);
        fastcgi::finish();
    }
    return 0;
}

void serve_request(void (*entry)()) {
    serve_many_requests();
    // Nothing of the last request survives into this one.
    forget_request();
    reset_failures();
    reset_trace();
    out::begin();
    try {
        entry();
        QUIT();
    } catch (const RequestEnd&) {
    }
}

}  // namespace cgi
