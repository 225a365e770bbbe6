#include "cgi/startup/run.h"

#include <malloc.h>

#include <cstdlib>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgi/builtins/platform.h"
#include "cgi/errorpage/errorpage.h"
#include "cgi/failure/failure.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace.h"
#include "cgi/io/fastcgi_scgi.h"
#include "cgi/io/output.h"
#include "cgi/request/decode_internal.h"
#include "cgi/request/limits.h"
#include "cgi/sandbox/landlock.h"
#include "cgi/sandbox/net.h"
#include "cgi/sandbox/preopened.h"
#include "cgi/sandbox/seccomp.h"
#include "cgi/startup/serve_internal.h"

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

// Enters the sandbox `d` describes: Landlock first (its calls are not in the
// filter), then the system-call filter. What the kernel cannot confine is
// not granted, and one line on standard error says so.
#if defined(CGI_NO_SANDBOX) || defined(CGI_SANITIZER_BUILD)
void protect(bool, const Sandbox&) {}
#else
// The folder that holds `name` ("." for a bare name).
std::string folder_of(std::string_view name) {
    std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(name.substr(0, slash == 0 ? 1 : slash));
}

#ifdef CGI_SANDBOX_QUIET
constexpr bool kQuietBuild = true;
#else
constexpr bool kQuietBuild = false;
#endif

void say(std::string_view line) {
    std::string_view parts[] = {line, "\n"};
    (void)os::write_all(2, parts);
}

void protect(bool many, const Sandbox& d) {
    if (d.unconfined) {
        if (!d.quiet && !kQuietBuild) say("sandbox: unconfined (the program asked for no sandbox)");
        return;
    }
    // Every thread allocates from the main arena: glibc trims the heap of a
    // thread's own arena by reading /proc/sys/vm/overcommit_memory, a file
    // open the sandbox refuses, and would end the process at a free().
#ifdef M_ARENA_MAX
    (void)::mallopt(M_ARENA_MAX, 1);
#endif
    std::string missing;  // what is not granted, and why
    auto note = [&](std::string_view what, std::string_view why) {
        missing += missing.empty() ? "" : "; ";
        missing += what;
        missing += " (";
        missing += why;
        missing += ")";
    };
    const int abi = landlock::abi();
    std::vector<std::string> files, files_beneath, reads_beneath, writes_beneath;
    std::vector<std::uint16_t> ports;
    // Named files. A long-lived process reads a replaced file anew where the
    // name is a symbolic link: beneath the folder of the file it leads to
    // (never the root). A plain regular file is granted itself; anything
    // else, an empty name among them, nothing. Without Landlock, or in a
    // CGI, the files are opened now, ahead of the filter.
    bool hold = !many || abi == 0;
    if (!hold) {
        for (std::string_view name : d.reads) {
            if (name.empty() || name.find('\0') != std::string_view::npos) continue;
            std::string path(name);
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                files.push_back(path);
            } else if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (char* real = ::realpath(path.c_str(), nullptr)) {
                    std::string folder = folder_of(real);
                    std::free(real);
                    if (landlock::is_root(folder))
                        note(name, "it would need the root folder");
                    else
                        files_beneath.push_back(folder);
                }
            }
        }
    } else {
        for (std::string_view name : d.reads)
            if (preopened::open_ahead(name)) files.emplace_back(name);
        if (many) note("reads", "no Landlock: the files are held as opened, a replaced one is not read anew");
    }
    // Folders: Landlock alone confines them to their paths.
    auto folders = [&](const std::vector<std::string_view>& names, std::vector<std::string>& into,
                       std::string_view kind) {
        for (std::string_view name : names) {
            std::string what = std::string(kind) + " " + std::string(name);
            if (abi == 0)
                note(what, "no Landlock");
            else if (landlock::is_root(name))
                note(what, "the root folder");
            else
                into.emplace_back(name);
        }
    };
    folders(d.reads_beneath, reads_beneath, "reads beneath");
    folders(d.writes_beneath, writes_beneath, "writes beneath");
    // TCP: Landlock confines the port, the sealed page the address.
    std::vector<net::Destination> destinations;
    for (const TcpDestination& t : d.connects) {
        std::string what = "TCP " + std::string(t.address) + " port " + std::to_string(t.port);
        sockaddr_storage room;
        socklen_t length;
        if (abi < 4)
            note(what, "no Landlock network rules");
        else if (!net::address_of({t.address, t.port}, &room, &length))
            note(what, "not a numeric address");
        else
            destinations.push_back({t.address, t.port});
    }
    seccomp::Grants grants;
    if (!destinations.empty()) {
        if (net::seal(destinations)) {
            grants.tcp = true;
            for (const net::Destination& t : destinations) ports.push_back(t.port);
        } else {
            note("TCP", "the kernel cannot seal memory (mseal)");
        }
    }
    for (std::string_view path : d.unix_sockets) {
        if (net::hold_unix(path))
            grants.sockets = true;
        else
            note("unix socket " + std::string(path), "does not connect");
    }
    grants.writes = !writes_beneath.empty();
    // A CGI that names only files opens nothing after the filter.
    bool opens = !reads_beneath.empty() || grants.writes || !hold;
    auto views = [](const std::vector<std::string>& v) { return std::vector<std::string_view>(v.begin(), v.end()); };
    std::vector<std::string_view> v_files = views(files), v_beneath = views(files_beneath),
                                  v_reads = views(reads_beneath), v_writes = views(writes_beneath);
    if (abi > 0 && !landlock::restrict({v_files, v_beneath, v_reads, v_writes, ports}))
        note("Landlock", "the kernel refused it");
    // FOPEN opens through the sealed openat2 settings, so that no magic link
    // (/proc/self/fd/N) reopens a descriptor; a program that writes opens
    // with its own calls too, and keeps openat (Landlock checks its paths).
    if (opens && !grants.writes) grants.settings = preopened::seal_open_settings();
    if (grants.writes && !preopened::close_stream_reopening())
        note("standard output and error", "they stay reopenable through /proc/self/fd");
    preopened::set_opens(opens ? preopened::Opens::RegularOnly : preopened::Opens::PreopenedOnly);
    seccomp::Mode mode = many ? (opens ? seccomp::Mode::FastCgi : seccomp::Mode::FastCgiHeld)
                              : (opens ? seccomp::Mode::Cgi : seccomp::Mode::CgiHeld);
    if (!seccomp::install(mode, grants)) note("the system-call filter", "the kernel refused it");
    if (missing.empty()) return;
    if (d.required) {
        say("sandbox: not started: " + missing);
        ::_exit(1);
    }
    if (!d.quiet && !kQuietBuild) say("sandbox: not confined: " + missing);
}
#endif

}  // namespace

int RUN(void (*entry)(), const Sandbox& sandbox, const RequestLimits& limits) {
    SETLIMITS(limits);
    return RUN(entry, sandbox);
}

int RUN(void (*entry)(), const Sandbox& sandbox) {
    prepare_process();
    // Set by a client's "Proxy:" header, never by the host (httpoxy).
    os::unset_env("HTTP_PROXY");
    if (!fastcgi_scgi::listening()) {
        protect(false, sandbox);
        // A fresh process holds what every unit's forget would give it: the
        // one request forgets nothing first, and touches no page for it.
        out::begin();
        // QUIT unwinds to here, as it does for each request of many.
        run_entry(entry);
        std::exit(0);
    }
    // Large blocks (a request body, a big table) come straight from the
    // kernel and go back when the request is done, so a process that lives
    // for many requests does not keep the heap of its largest one, nor grow
    // it by fragments. A fixed threshold also stops glibc from raising it.
#ifdef M_MMAP_THRESHOLD
    (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    if (!fastcgi_scgi::start(REQUESTLIMITS().body)) return 0;
    protect(true, sandbox);
    while (fastcgi_scgi::accept()) {
        serve_request(entry);
        fastcgi_scgi::finish();
    }
    return 0;
}

}  // namespace cgi
