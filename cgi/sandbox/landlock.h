// The file-access sandbox (Landlock): once entered, the process may read the
// files and folders it named and nothing else; it may write, create or remove
// no file and bind or connect no TCP port. Descriptors already open stay as
// they are. Best effort: on a kernel without Landlock, or with an older
// version of it, the process goes on with what that kernel enforces.
#pragma once

#include <span>
#include <string_view>

namespace cgi::landlock {

// Enters the sandbox: reading is allowed for each of `files` that is a regular
// file (resolved now, so a symbolic link keeps working) and for the files
// beneath each of `folders` other than the root. Other names grant nothing.
// Returns whether the kernel enforces it.
bool restrict_to(std::span<const std::string_view> files, std::span<const std::string_view> folders);

}  // namespace cgi::landlock
