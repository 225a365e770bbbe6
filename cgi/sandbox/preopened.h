// Files the sandbox holds open for FOPEN, and how FOPEN may open files once
// the sandbox is in place. A CGI that names only files to read opens them
// before the system-call filter, which then admits no open at all: FOPEN of
// such a name gives the preopened descriptor, read from its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cgi::preopened {

// How FOPEN opens: as asked; only preopened files (no open is admitted); or only
// what turns out to be a regular file (the others are closed at once).
enum class Opens { Free, PreopenedOnly, RegularOnly };

// Sets how FOPEN opens from now on.
void set_opens(Opens how);
// How FOPEN opens.
Opens opens();
// Opens `name` now (read-only, without waiting) and holds it when it is a
// regular file; false (nothing preopened) otherwise. A name holding NUL is no file.
bool open_ahead(std::string_view name);
// The descriptor preopened for `name`, rewound to the file's start; -1 when none.
int take(std::string_view name);
// Is `fd` a preopened descriptor?
bool is_preopened(int fd);
// Reads up to `size` bytes of a preopened file at its own offset (pread), which it
// advances; 0 at the end and on an error.
std::size_t read(int fd, char* buf, std::size_t size);
// Seals a page of openat2() settings that refuse magic links (/proc/self/fd
// and the like): read-only, without waiting, closed on exec. False when the
// kernel has no openat2 or cannot seal. The filter then admits openat2 with
// these settings alone.
bool seal_open_settings();
// The sealed page's address; 0 when none.
std::uintptr_t open_settings_page();
// Opens `name` read-only without waiting: through openat2 with the sealed
// settings when there are some, else openat. -1 when it does not open.
int open_read(std::string_view name);
// Where standard output and error are pipes, makes them write-only for their
// owner, and takes from the process the power to pass file permissions
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, which root holds), so that
// /proc/self/fd/1 and /proc/self/fd/2 reopen no reading end: Landlock does
// not stand before a pipe, and a program that writes opens with openat, which
// follows magic links. The filter then refuses capset, and chmod on those
// descriptors or on any path. Whether each pipe was made so (a pipe of
// another owner stays as it is; the process cannot open it anyway).
bool close_stream_reopening();
// The lowest and highest preopened descriptors; {-1, -1} when none is preopened.
struct Range {
    int lo, hi;
};
Range range();

}  // namespace cgi::preopened
