#include "cgi/run.h"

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
