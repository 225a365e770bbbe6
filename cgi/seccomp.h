// The system-call filter (seccomp with no_new_privs): once installed, any
// call outside the short list that the library's programs make ends the
// process, so a fault in the program cannot be turned into new behaviour.
#pragma once

namespace cgi::seccomp {

// What the filter admits: one request on standard input and output, or the
// FastCGI loop (accepting and answering connections) as well.
enum class Mode { Cgi, FastCgi };

// Sets no_new_privs and installs the filter for `mode`; false when the kernel
// refuses either (the process then goes on without the filter).
bool install(Mode mode);

}  // namespace cgi::seccomp
