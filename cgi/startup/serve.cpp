#include "cgi/startup/serve_internal.h"

#include <exception>
#include <new>

#include "cgi/failure/failure.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/trace.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/output.h"

// One request of a process that serves many, apart from RUN: what calls it
// alone (a test, a fuzz target) links none of the start-up, the sandbox or
// the connection layer.
namespace cgi {

void run_entry(void (*entry)()) {
    catch_request_end(true);
    try {
        try {
            entry();
            QUIT();
        } catch (const std::bad_alloc&) {
            throw;  // no handler takes it: the terminate handler's memory end
        } catch (const std::exception& e) {
            // The entry's frames are gone: the failure stands at RUN's level.
            CGI_BUILTIN("RUN", Site::current());
            raise_escaped(e.what());
        }
    } catch (const RequestEnd&) {
    }
    catch_request_end(false);
}

void serve_request(void (*entry)()) {
    serve_many_requests();
    // Nothing of the last request survives into this one.
    lifecycle::begin_request();
    out::begin();
    run_entry(entry);
    // Nothing of this request stays in memory while the process waits, and
    // every file it opened is closed.
    lifecycle::end_request();
}

}  // namespace cgi
