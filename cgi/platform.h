// Platform calls: the process environment, standard streams and files (POSIX).
//
// The raw calls (namespace os) open no level; the built-ins below them do.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cgi/text.h"
#include "cgi/trace.h"

namespace cgi {
namespace os {
// Value of the first environment entry whose name matches ignoring ASCII case;
// empty when unset or empty. The view stays valid while the environment is unchanged.
std::string_view env_lookup(std::string_view name);
// Writes every byte, completing short writes and retrying interrupted ones; stops
// silently at the first error.
void write_all(int fd, std::string_view data);
// As write_all, for the parts in order, gathered into as few write requests as
// the descriptor takes: the parts are never joined into a copy.
void write_all(int fd, std::span<const std::string_view> parts);
// Reads raw bytes until `limit` have arrived, input ends or a read fails. The
// buffer grows with what arrives, not with `limit`.
std::string read_upto(int fd, std::size_t limit);
// Moves standard output to its end and then to offset 0; a regular file is also
// truncated so that it will hold only what is written next. Outcomes ignored.
void rewind_stdout();
// Ignores SIGPIPE, so a client that went away cannot kill the process.
void ignore_sigpipe();
}  // namespace os

// Built-ins (each opens a level with line 0 while it runs).
// Environment lookup, as os::env_lookup.
std::string_view GETENV(std::string_view name, Site at = Site::current());
// Opens an existing file read-only, name unchanged; -1 when it cannot be opened.
// A missing name raises "Argument error" (Operation "FOPEN").
int FOPEN(Arg name, Site at = Site::current());
// Reads up to `size` bytes; returns the count, 0 at the end and on a read error.
std::size_t FREAD(int fd, char* buf, std::size_t size, Site at = Site::current());
// Closes fd; does nothing for -1.
void FCLOSE(int fd, Site at = Site::current());
// Writes the text in one (completed) write request; a missing text raises
// "Argument error" (Operation "FWRITE").
void FWRITE(int fd, Arg text, Site at = Site::current());

}  // namespace cgi
