/*
 * Reports false for every call, ignoring both lists and restricting nothing.
 */
#include "cgi/landlock.h"

namespace cgi::landlock {

bool restrict_to(std::span<const std::string_view>, std::span<const std::string_view>) { return false; }

}  // namespace cgi::landlock
