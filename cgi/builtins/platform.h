// Built-ins over the platform: the environment, files and the response stream.
// Each opens a call-trace level with line 0 while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "cgi/ground/bytes.h"
#include "cgi/ground/trace.h"

namespace cgi {

inline constexpr std::uint16_t kSubFopen = 2021;        // FOPEN without a file name
inline constexpr std::uint16_t kSubFwrite = 2022;       // FWRITE without a text
inline constexpr std::uint16_t kSubTcpconnect = 2023;   // TCPCONNECT without an address
inline constexpr std::uint16_t kSubUnixsocket = 2024;   // UNIXSOCKET without a path
inline constexpr std::uint16_t kSubFsave = 2025;        // FSAVE without a path or a text
inline constexpr std::uint16_t kSubFsaveCreate = 2026;  // FSAVE's temporary file not created
inline constexpr std::uint16_t kSubFsaveWrite = 2027;   // FSAVE's bytes not written or synced
inline constexpr std::uint16_t kSubFsaveRename = 2028;  // FSAVE's file not put in its place

// Environment lookup: the first variable whose name matches ignoring ASCII
// case; empty when unset or empty.
std::string_view GETENV(std::string_view name, Site at = Site::current());
// Opens an existing file read-only, name unchanged; -1 when it cannot be opened.
// Under the sandbox only a regular file opens, and a CGI that names only files
// gets the descriptor held since start-up, read from its start.
// A missing name raises "Argument error" (Operation "FOPEN").
int FOPEN(Arg name, Site at = Site::current());
// Reads up to `size` bytes; returns the count, 0 at the end and on a read error.
std::size_t FREAD(int fd, char* buf, std::size_t size, Site at = Site::current());
// Closes fd; does nothing for -1.
void FCLOSE(int fd, Site at = Site::current());
// A TCP connection to a numeric address (IPv4 or IPv6) and port, blocking,
// closed by FCLOSE; -1 when it cannot be made. Under the sandbox only a
// destination the program described connects (cgi/startup/run.h). A missing
// address raises "Argument error" (Operation "TCPCONNECT").
int TCPCONNECT(Arg address, std::uint16_t port, Site at = Site::current());
// The descriptor of the unix socket at `path` that the sandbox connected at
// start-up (cgi/startup/run.h); without the sandbox, connected now. -1 when
// there is none. Kept for the process's life: not closed by FCLOSE. A missing
// path raises "Argument error" (Operation "UNIXSOCKET").
int UNIXSOCKET(Arg path, Site at = Site::current());
// Writes the texts in order, gathered: to descriptor 1 they join the held
// response (cgi/io/output.h), to any other they go out at once. A missing text
// raises "Argument error" (Operation "FWRITE") before anything is written.
void FWRITE(int fd, std::initializer_list<Arg> texts, Site at = Site::current());
// Writes the file `path` whole with the texts in order, or leaves it as it
// was: the bytes go to a new file beside it (PATH.tmp.PID.N, mode 0666 less
// the umask), which is synced (fsync), renamed over `path` and its folder
// synced, so that a reader sees the old file or the new one, never a part.
// Under the sandbox `path` lies beneath a folder of writes_beneath
// (cgi/startup/run.h). A failure raises, naming the path and the system's
// error in its Description ("PATH: No space left on device (ENOSPC)"), with
// FileName and OsCode set: "Create error" when the file cannot be made,
// "Write error" when its bytes cannot be written or synced (a full disk, a
// file-size limit), "Write error" too when the rename fails; the temporary
// file is removed. A missing path or text raises "Argument error"
// (Operation "FSAVE") before anything is made.
void FSAVE(Arg path, std::initializer_list<Arg> texts, Site at = Site::current());

}  // namespace cgi
