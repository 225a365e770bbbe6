#include "cgi/startup/run.h"

#include <malloc.h>

#include <cstdlib>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cgi/request/decode_internal.h"
#include "cgi/io/fastcgi.h"
#include "cgi/failure/failure.h"
#include "cgi/builtins/platform.h"
#include "cgi/sandbox/held.h"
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
        // A long-lived process reads a replaced file anew where the name is
        // a symbolic link: beneath the folder of the file it leads to (never
        // the root). A plain regular file is granted itself; anything else,
        // an empty name among them, nothing.
        std::vector<std::string> files, folders;
        for (std::string_view name : reads) {
            if (name.empty() || name.find('\0') != std::string_view::npos) continue;
            std::string path(name);
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                files.push_back(path);
            } else if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (char* real = ::realpath(path.c_str(), nullptr)) {
                    folders.push_back(folder_of(real));
                    std::free(real);
                }
            }
        }
        std::vector<std::string_view> file_views(files.begin(), files.end());
        std::vector<std::string_view> folder_views(folders.begin(), folders.end());
        landlock::restrict_to(file_views, folder_views);
        held::set_opens(held::Opens::RegularOnly);
        seccomp::install(seccomp::Mode::FastCgi);
    } else {
        // One request: the named files are opened now and the filter then
        // admits no open, so no path (/proc/self/fd among them) opens later.
        for (std::string_view name : reads) (void)held::hold(name);
        landlock::restrict_to({}, {});
        held::set_opens(held::Opens::HeldOnly);
        seccomp::install(seccomp::Mode::CgiHeld);
    }
}
#endif

}  // namespace

int RUN(void (*entry)(), std::initializer_list<std::string_view> reads) {
    prepare_process();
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
    close_request_files();
}

}  // namespace cgi
