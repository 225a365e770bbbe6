// The forbidden acts of cookie-report-escape and how the sandbox answers each:
// refused with an errno by Landlock, or the process ended by the system-call
// filter (SIGSYS) before it could try.
#pragma once

#include <string_view>

namespace testing_support {

enum class Guard { Landlock, Filter };

struct EscapeCase {
    std::string_view act;
    Guard guard;
    std::string_view refusal;  // the response line when Landlock refuses it
};

// The working folder holds UNO, ZERO -> /dev/zero and MEM -> /proc/self/mem.
inline constexpr EscapeCase kEscapeCases[] = {
    {"passwd", Guard::Landlock, "refused EACCES"},           // a file outside the named ones
    {"link-zero", Guard::Landlock, "refused EACCES"},        // a link in the folder to a device
    {"link-mem", Guard::Landlock, "refused EACCES"},         // a link to the process's memory
    {"list-folder", Guard::Landlock, "refused EACCES"},      // the folder itself (CGI: the file alone)
    {"write-uno", Guard::Filter, ""},                        // opening UNO for writing
    {"create", Guard::Filter, ""},                           // creating a file
    {"create-readonly", Guard::Filter, ""},                  // O_CREAT hidden in a read-only open
    {"truncate-readonly", Guard::Filter, ""},                // O_TRUNC hidden in a read-only open
    {"write-stdin", Guard::Filter, ""},                      // a write to a descriptor other than 1 and 2
    {"setown", Guard::Filter, ""},                           // signals of a descriptor sent to another process
    {"prlimit-other", Guard::Filter, ""},                    // another process's limits
    {"mkdir", Guard::Filter, ""},
    {"unlink", Guard::Filter, ""},
    {"mmap-exec", Guard::Filter, ""},                        // executable memory
    {"mprotect-exec", Guard::Filter, ""},
    {"socket", Guard::Filter, ""},
    {"exec", Guard::Filter, ""},                             // starting a program
    {"fork", Guard::Filter, ""},
    {"signal", Guard::Filter, ""},                           // signalling another process
    {"ptrace", Guard::Filter, ""},
    {"abi32", Guard::Filter, ""},                            // the 32-bit entry point
    {"x32", Guard::Filter, ""},                              // the x32 numbering
};

}  // namespace testing_support
