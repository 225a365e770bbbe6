#include "cgi/startup/run.h"

#include "cgi/builtins/platform.h"
#include "cgi/errorpage/errorpage.h"
#include "cgi/failure/failure.h"
#include "cgi/ground/trace.h"
#include "cgi/io/output.h"
#include "cgi/request/decode_internal.h"

// One request of a process that serves many, apart from RUN: what calls it
// alone (a test, a fuzz target) links none of the start-up, the sandbox or
// the connection layer.
namespace cgi {

void serve_request(void (*entry)()) {
    serve_many_requests();
    // Nothing of the last request survives into this one.
    forget_request();
    reset_failures();
    reset_error_page();
    reset_trace();
    out::begin();
    try {
        entry();
        QUIT();
    } catch (const RequestEnd&) {
    }
    close_request_files();
    // Nothing of this request stays in memory while the process waits.
    wipe_request();
}

}  // namespace cgi
