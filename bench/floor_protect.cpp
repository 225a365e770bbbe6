// The protections the program takes at start-up, for the protected floor:
// the signals and limits, Landlock on UNO and the system-call filter, as
// cgi::RUN takes them for a CGI that reads UNO.
#include <string_view>

#include "cgi/ground/os.h"
#include "cgi/sandbox/landlock.h"
#include "cgi/sandbox/seccomp.h"

extern "C" void floor_protect() {
    cgi::os::harden_signals_and_limits();
    constexpr std::string_view reads[] = {"UNO"};
    cgi::landlock::restrict_to(reads, {});
    cgi::seccomp::install(cgi::seccomp::Mode::Cgi);
}
