// The system-call filter (seccomp with no_new_privs): once installed, any
// call outside the short list that the library's programs make ends the
// process, so a fault in the program cannot be turned into new behaviour.
// The call is refused with SIGSYS, whose handler writes one line naming it
// ("sandbox: refused NAME(2)") and ends the process by that signal; a call
// of another architecture or numbering ends it at once.
// x86_64 only; elsewhere install() returns false and the process goes on
// without the filter.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <linux/filter.h>

namespace cgi::seccomp {

// What the filter admits: one request on standard input and output, or the
// FastCGI loop (accepting and answering connections) as well.
// A CGI (or, without Landlock, a FastCGI process) whose named files are preopened
// open (cgi/sandbox/preopened.h) opens nothing.
enum class Mode { Cgi, FastCgi, CgiHeld, FastCgiHeld };

// Sets no_new_privs and installs the filter for `mode`; false when the kernel
// refuses either (the process then goes on without the filter).
bool install(Mode mode);
// What a program's sandbox adds to a mode's calls: writing beneath folders
// (Landlock checks the paths), TCP connections through the sealed
// destinations (cgi/sandbox/net.h), sockets connected before the filter.
struct Grants {
    bool writes = false;
    bool tcp = false;
    bool sockets = false;
    bool settings = false;  // files open through openat2 with the sealed settings (preopened.h), not openat
};
// As install(mode), with the calls `grants` need as well.
bool install(Mode mode, const Grants& grants);
// The filter's instructions for `mode` with `grants`, as install() builds them
// (preopened descriptors and the sealed page not yet written in); for tests.
std::vector<sock_filter> program(Mode mode, const Grants& grants);
// One call the filter admits for a permission, and what it checks of the
// call's arguments, in words ("" when nothing): the filter's own lists, which
// the README's permission table is written from (scripts/permission-table).
struct Admitted {
    std::string_view permission;  // "every mode", "FastCGI", "reads", "writes_beneath", ...
    std::string_view call;        // its name, as the refusal line gives it
    std::string check;
};
// Every permission's calls, in the lists' order (empty on other architectures).
std::vector<Admitted> admitted();
// As install, with the given seccomp() filter flags (SECCOMP_FILTER_FLAG_*)
// instead of the usual ones; for benchmarks that compare them.
bool install(Mode mode, unsigned flags);
// Where the refusal line goes instead of standard error (null: standard
// error); the writer runs in a signal handler and may use write(2) only.
using RefusalWriter = void (*)(const char* line, std::size_t size);
void set_refusal_writer(RefusalWriter writer);
// The listening descriptors lo .. hi that accept4 may take connections from,
// written into the filter when it is installed (lo above hi: none). Without
// this call, descriptor 0.
void set_listening(int lo, int hi);
// The number of BPF instructions in the filter for `mode` (0 where there is none).
unsigned length(Mode mode);
// The filter's instructions for `mode` as built (empty where there is none),
// with 0 where install() writes the process id and an empty range where it
// writes the preopened descriptors'; for tests that run it.
std::span<const sock_filter> program(Mode mode);

}  // namespace cgi::seccomp
