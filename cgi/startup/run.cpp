#include "cgi/startup/run.h"

#include <malloc.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "cgi/request/decode_internal.h"
#include "cgi/ground/os.h"
#include "cgi/io/fastcgi.h"
#include "cgi/failure/failure.h"
#include "cgi/sandbox/landlock.h"
#include "cgi/io/output.h"
#include "cgi/sandbox/seccomp.h"
#include "cgi/ground/trace.h"

// Sanitizer runtimes read /proc, start threads and map memory as they report;
// the sandbox would stop them, so their builds go without it.
#if defined(__SANITIZE_ADDRESS__)
#define CGI_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define CGI_SANITIZER_BUILD 1
#endif
#endif

namespace cgi {
namespace {

// Enters the sandbox: Landlock first (its calls are not in the filter), then
// the system-call filter. Either may be missing from the kernel; the program
// runs on with what is there.
#if defined(CGI_NO_SANDBOX) || defined(CGI_SANITIZER_BUILD)
void protect(bool, std::initializer_list<std::string_view>) {}
#else
// The folder that holds `name` ("." for a bare name).
std::string folder_of(std::string_view name) {
    std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(name.substr(0, slash == 0 ? 1 : slash));
}

void protect(bool many, std::initializer_list<std::string_view> reads) {
    if (many) {
        // A long-lived process reads a replaced file anew: the folders that
        // hold each name and, for a symbolic link, the file it leads to.
        std::vector<std::string> folders;
        for (std::string_view name : reads) {
            folders.push_back(folder_of(name));
            std::string path(name);
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                folders.push_back(folder_of(real));
                std::free(real);
            }
        }
        std::vector<std::string_view> views(folders.begin(), folders.end());
        landlock::restrict_to({}, views);
    } else {
        landlock::restrict_to({reads.begin(), reads.size()}, {});
    }
    seccomp::install(many ? seccomp::Mode::FastCgi : seccomp::Mode::Cgi);
}
#endif

}  // namespace

int RUN(void (*entry)(), std::initializer_list<std::string_view> reads, const RequestLimits& limits) {
    SETLIMITS(limits);
    return RUN(entry, reads);
}

int RUN(void (*entry)(), std::initializer_list<std::string_view> reads) {
    prepare_process();
    // Set by a client's "Proxy:" header, never by the host (httpoxy).
    os::unset_env("HTTP_PROXY");
    if (!fastcgi::listening()) {
        protect(false, reads);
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
    if (!fastcgi::start()) return 0;
    protect(true, reads);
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
    // Nothing of this request stays in memory while the process waits.
    wipe_request();
}

}  // namespace cgi
