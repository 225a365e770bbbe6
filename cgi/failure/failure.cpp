#include "cgi/failure/failure.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <unistd.h>

#include "cgi/failure/errorlog_internal.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/bytes.h"
#include "cgi/ground/bytes_internal.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/channel.h"
#include "cgi/io/output.h"

namespace cgi {
namespace {

void reset_failures();

FailureHandler g_slot = DEFAULTHANDLER;
int g_active = 0;
bool g_many = false;      // serving many requests (FastCGI)
bool g_in_doubt = false;  // the process ends once this request is answered
bool g_catching = false;  // the caller of the entry catches RequestEnd
bool g_ended = false;     // QUIT has begun: the response is complete
bool g_drop_logged = false;
bool g_library_answer = false;
void (*g_end_check)() = nullptr;
std::string g_detail;  // the log-only part of the failure being handled

// Codes of the unrecoverable conditions reported on standard error.
constexpr unsigned kUnrecRecursion = 9003;
constexpr unsigned kUnrecMemory = 9101;
constexpr unsigned kUnrecReturned = 9102;
constexpr unsigned kUnrecTerminate = 9103;

constexpr std::string_view kGenDescriptions[] = {
    "Unknown error",
    "Argument error",
    "Bound error",
    "String overflow",
    "Numeric overflow",
    "Zero divisor",
    "Numeric error",
    "Syntax error",
    "Operation too complex",
    "",
    "",
    "Memory low",
    "Undefined function",
    "No exported method",
    "Variable does not exist",
    "Alias does not exist",
    "No exported variable",
    "Illegal characters in alias",
    "Alias already in use",
    "",
    "Create error",
    "Open error",
    "Close error",
    "Read error",
    "Write error",
    "Print error",
    "",
    "",
    "",
    "",
    "Operation not supported",
    "Limit exceeded",
    "Corruption detected",
    "Data type error",
    "Data width error",
    "Workarea not in use",
    "Workarea not indexed",
    "Exclusive required",
    "Lock required",
    "Write not allowed",
    "Append lock failed",
    "Lock Failure",
    "",
    "",
    "",
    "",
    "array access",
    "array assign",
    "array dimension",
    "not an array",
    "conditional",
};
static_assert(std::size(kGenDescriptions) == 51);

void put_err(std::string_view s) { (void)os::write_all(2, s); }

// Writes "Called from NAME(line)" CR LF for each level from `first` outward,
// without touching the heap (it also serves when memory is exhausted).
void put_called_from(int first) {
    for (int n = first; !bytes::is_blank(PROCNAME(n)); ++n) {
        char digits[24];
        put_err("Called from ");
        put_err(PROCNAME(n));
        put_err("(");
        put_err(bytes::decimal_into(digits, PROCLINE(n)));
        put_err(")\r\n");
    }
}

// While serving many requests, the request still gets the page of the
// handler in the slot, once, when nothing of it went out; the handler's QUIT
// then ends the process. Running out of memory again on the way ends it at once.
void answer_before_the_end(unsigned code, std::string_view text) {
    if (!g_many || g_in_doubt || out::sent()) return;
    g_in_doubt = true;
    ErrorRecord r;
    r.Severity = 2;
    r.SubSystem = "BASE";
    r.SubCode = static_cast<std::uint16_t>(code);
    r.Description = text;
    FailureHandler handler = g_slot;
    handler(r);
}

[[noreturn]] void unrecoverable(unsigned code, std::string_view text, int first_level) {
    char digits[24];
    put_err("\r\nUnrecoverable error ");
    put_err(bytes::decimal_into(digits, code));
    put_err(": ");
    put_err(text);
    put_err("\r\n");
    put_called_from(first_level);
    answer_before_the_end(code, text);
    // Whatever the response holds is left unsent.
    out::drop();
    ::_exit(1);
}

// The end once the response is complete and the stack cannot unwind further
// (a failure or a QUIT in a destructor): nothing more goes out.
[[noreturn]] void end_now() {
    out::drop();
    if (g_many) {
        channel::current().finish();
        ::_exit(1);
    }
    std::exit(0);
}

// Fills the record of `f` and hands it to the handler in the slot; `detail`
// goes to its log line only.
[[noreturn]] void raise_failure(const Failure& f, std::string detail) {
    ErrorRecord r;
    r.Severity = 2;
    r.SubSystem = f.SubSystem.empty() ? "BASE" : f.SubSystem;
    r.GenCode = f.GenCode;
    r.SubCode = f.SubCode;
    r.Description = f.Description ? *f.Description : GENDESCRIPTION(f.GenCode);
    r.Operation = f.Operation;
    r.OsCode = f.OsCode;
    r.FileName = f.FileName;
    r.CanRetry = f.CanRetry;
    r.CanSubstitute = f.CanSubstitute;
    r.CanDefault = f.CanDefault;
    if (g_ended) {
        // The response went out whole: no second page, the line alone.
        errorlog::write("error: " + MESSAGETEXT(r) + " in " + errorlog::trace(0) + ", after the response ended" +
                        detail);
        end_now();
    }
    if (g_active >= kMaxActiveHandlers) unrecoverable(kUnrecRecursion, "Too many recursive error handler calls", 1);
    ++g_active;
    g_detail = std::move(detail);
    // The handler runs here, on the raising call chain, before anything unwinds.
    FailureHandler handler = g_slot;
    handler(r);
    --g_active;
    // No handler of this library returns, and no operation can go on after one.
    unrecoverable(kUnrecReturned, "Failure handler returned", 0);
}

[[noreturn]] void memory_exhausted() { unrecoverable(kUnrecMemory, "Memory exhausted", 0); }

// An exception that no routine caught reaches here before the stack unwinds,
// so the call trace still holds every level from the throw outward.
[[noreturn]] void on_terminate() {
    if (std::exception_ptr ep = std::current_exception()) {
        // A request loop cannot be trusted after an escaped exception: the
        // page it leads to ends the process, and no QUIT throws from here.
        g_catching = false;
        try {
            std::rethrow_exception(ep);
        } catch (const RequestEnd&) {
            // QUIT in a frame that cannot unwind: the response is complete.
            end_now();
        } catch (const std::bad_alloc&) {
            memory_exhausted();
        } catch (const std::exception& ex) {
            g_in_doubt = g_many;
            raise_escaped(ex.what());
        } catch (...) {
            g_in_doubt = g_many;
            RAISE({.SubCode = kSubThrow, .Description = "Unknown exception"});
        }
    }
    unrecoverable(kUnrecTerminate, "Terminated", 0);
}

// What operator new does when memory runs out: the new-handler runs (it may
// free memory and return, or end the process), or std::bad_alloc is thrown.
void run_new_handler() {
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
}

}  // namespace

std::string_view GENDESCRIPTION(int gencode) {
    if (gencode < 0 || gencode >= static_cast<int>(std::size(kGenDescriptions))) return {};
    return kGenDescriptions[gencode];
}

FailureHandler INSTALLHANDLER(FailureHandler handler, Site at) {
    CGI_BUILTIN("INSTALLHANDLER", at);
    FailureHandler previous = g_slot;
    if (handler) g_slot = std::move(handler);
    return previous;
}

FailureHandler BLOCK(void (*fn)(const ErrorRecord&), Site at) {
    if (fn == nullptr) return {};
    return [fn, line = at.line()](const ErrorRecord& record) {
        Level anonymous(kAnonymousName, line);
        fn(record);
    };
}

void RAISE(const Failure& f, SourcePlace where) {
    // The library's files by their path in the tree, the program's by their name.
    std::string_view file = where.file;
    std::size_t in_tree = file.rfind("/cgi/");
    std::size_t slash = file.rfind('/');
    if (in_tree != std::string_view::npos)
        file.remove_prefix(in_tree + 1);
    else if (slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    raise_failure(f, "; raised at " + std::string(file) + ":" + bytes::decimal(where.line));
}

void raise_escaped(std::string_view what) {
    raise_failure({.SubCode = kSubThrow, .Description = kEscapedDescription}, "; what(): " + std::string(what));
}

const std::string& failure_detail() { return g_detail; }

void catch_request_end(bool on) { g_catching = on; }
void set_end_check(void (*check)()) { g_end_check = check; }
void library_answer() { g_library_answer = true; }
bool request_ended() { return g_ended; }

void dropped_after_end(std::size_t bytes) {
    if (bytes == 0 || g_drop_logged) return;
    g_drop_logged = true;
    errorlog::write("error: bytes written after the response ended were dropped, in " + errorlog::trace(0));
}

int ACTIVEHANDLERS() { return g_active; }

std::string MESSAGETEXT(const ErrorRecord& r) {
    std::string m = r.Description + " " + r.Operation + " ";
    if (!bytes::is_blank(r.SubSystem))
        m += r.SubSystem + "[" + bytes::decimal(r.SubCode) + "]";
    else if (r.OsCode > 0)
        m += "OS Code [" + bytes::decimal(r.OsCode) + "]";
    return m;
}

void DEFAULTHANDLER(const ErrorRecord& record) {
    // Nothing the program wrote goes out any more; a response of which nothing
    // went out yet says that it failed.
    bool none_sent = !out::sent();
    out::drop();
    g_library_answer = true;
    if (none_sent) {
        const std::string_view head[] = {kDefaultHandlerHead};
        out::write(head);
    }
    errorlog::write("error: " + MESSAGETEXT(record) + " in " + errorlog::trace(0) + failure_detail());
    QUIT();
}

void QUIT(Site at) {
    MOVELINE(at);
    // A second QUIT, from a destructor while the first one unwinds.
    if (g_ended) end_now();
    if (g_end_check && !g_library_answer) g_end_check();
    out::end();
    if (g_in_doubt) {
        channel::current().finish();
        ::_exit(1);
    }
    g_ended = true;
    if (g_many || g_catching) throw RequestEnd{};
    std::exit(0);
}

void UNRECOVERABLE(unsigned code, std::string_view text) { unrecoverable(code, text, 0); }

void prepare_process() {
    // Standard output needs no preparing on POSIX: writes are never translated.
    os::harden_signals_and_limits();
    std::set_new_handler(memory_exhausted);
    std::set_terminate(on_terminate);
    reset_failures();
}

void serve_many_requests() { g_many = true; }
bool serving_many_requests() { return g_many; }
void serve_one_request() { g_many = false; }

namespace {
void reset_failures() {
    g_slot = DEFAULTHANDLER;
    g_active = 0;
    g_ended = false;
    g_drop_logged = false;
    g_library_answer = false;
    g_detail.clear();
}
}  // namespace
// Before a request: the default handler in the slot, no handler active.
const bool g_failures_enlisted = lifecycle::enlist({reset_failures});

void* zeroed_memory(std::size_t count, std::size_t size) {
    for (;;) {
        if (void* p = std::calloc(count, size)) return p;
        run_new_handler();
    }
}

void out_of_memory() {
    run_new_handler();
    throw std::bad_alloc();
}

}  // namespace cgi
