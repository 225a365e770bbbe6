// The file-access sandbox (Landlock): once entered, the process may read the
// files and folders it named and nothing else; it may write, create or remove
// no file and bind or connect no TCP port. Descriptors already open stay as
// they are. Best effort: on a kernel without Landlock, or with an older
// version of it, the process goes on with what that kernel enforces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace cgi::landlock {

// The Landlock ABI version of the running kernel; 0 without Landlock (or with
// it turned off). Network rules need 4.
int abi();
// Is `path` the root folder itself (which would grant every file)?
bool is_root(std::string_view path);

// What the sandbox grants: reading regular files, or the files beneath
// folders (a named link's target folder); reading beneath folders
// (files and listings); creating, writing, renaming and removing files and
// folders beneath folders (never executing); connecting to TCP ports.
struct Grants {
    std::span<const std::string_view> files;
    std::span<const std::string_view> files_beneath;  // reading the files beneath, never the listing
    std::span<const std::string_view> reads_beneath;
    std::span<const std::string_view> writes_beneath;
    std::span<const std::uint16_t> tcp_ports;
};
// Enters the sandbox with `grants`; everything else is refused. A name that
// does not open, is of the wrong kind or is the root grants nothing. Returns
// whether the kernel enforces it.
bool restrict(const Grants& grants);

// Enters the sandbox: reading is allowed for each of `files` that is a regular
// file (resolved now, so a symbolic link keeps working) and for the files
// beneath each of `folders` other than the root. Other names grant nothing.
// Returns whether the kernel enforces it.
bool restrict_to(std::span<const std::string_view> files, std::span<const std::string_view> folders);

}  // namespace cgi::landlock
