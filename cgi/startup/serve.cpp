#include "cgi/startup/serve_internal.h"

#include "cgi/failure/failure.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/io/output.h"

// One request of a process that serves many, apart from RUN: what calls it
// alone (a test, a fuzz target) links none of the start-up, the sandbox or
// the connection layer.
namespace cgi {

void serve_request(void (*entry)()) {
    serve_many_requests();
    // Nothing of the last request survives into this one.
    lifecycle::begin_request();
    out::begin();
    try {
        entry();
        QUIT();
    } catch (const RequestEnd&) {
    }
    // Nothing of this request stays in memory while the process waits, and
    // every file it opened is closed.
    lifecycle::end_request();
}

}  // namespace cgi
