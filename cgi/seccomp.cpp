/*
 * Returns false for either mode, setting neither no_new_privs nor a filter.
 */
#include "cgi/seccomp.h"

namespace cgi::seccomp {

bool install(Mode) { return false; }

}  // namespace cgi::seccomp
