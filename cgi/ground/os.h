// Raw system calls (POSIX): the process environment, descriptors and files.
// They open no call-trace level and raise no failure: results are returned.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

// Marks a zero-initialized variable that every CGI start reads or writes: it
// is kept with the initialized data, whose pages the C library's start writes
// anyway, rather than on a zero page between large buffers where a first
// read, then a first write, each cost a page fault.
#if defined(__GNUC__)
#define CGI_START_STATE [[gnu::section(".data.cgi.start")]]
#else
#define CGI_START_STATE
#endif

namespace cgi::os {

// Value of the first entry of `envp` ("NAME=value" texts, ended by a null
// pointer; null for none) whose name matches ignoring ASCII case; empty when
// unset or empty. The view stays valid while the entry is unchanged.
std::string_view env_lookup(char* const* envp, std::string_view name);
// Writes every byte of the parts, in order, gathered into as few write requests
// as the descriptor takes (the parts are never joined into a copy); completes
// short writes, retries interrupted ones, waits on a non-blocking descriptor.
// Returns false at the first error (nothing more is written).
bool write_all(int fd, std::span<const std::string_view> parts);
bool write_all(int fd, std::string_view data);
// One write of `data` (at most its first PIPE_BUF bytes) if `fd` takes it at
// once, else nothing: never waits.
void write_nowait(int fd, std::string_view data);
// Reads raw bytes until `limit` have arrived, input ends or a read fails. The
// buffer grows with what arrives, not with `limit`.
std::string read_upto(int fd, std::size_t limit);
// The same over any source: `read(buf, size)` gives up to `size` bytes, and
// 0 (or less) at the end or on an error.
template <class Read>
std::string read_growing(std::size_t limit, Read read);
// Reads and drops raw bytes until `limit` have gone, input ends or a read
// fails; nothing is kept beyond one small buffer on the stack.
void discard_upto(int fd, std::size_t limit);
// The same over any source, as read_growing.
template <class Read>
void discard_growing(std::size_t limit, Read read);
// Removes from the process environment every variable whose name equals
// `name` ignoring ASCII case (unsetenv for each spelling found).
void unset_env(std::string_view name);
// Overwrites [p, p + n) with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);
// Opens an existing file read-only, the name unchanged; -1 when it cannot be
// opened (a name holding a NUL byte names no file). Never waits for a FIFO's writer.
int open_read(std::string_view name);
// One read of up to `size` bytes, waiting for data on a non-blocking
// descriptor; 0 at the end and on an error.
std::size_t read_some(int fd, char* buf, std::size_t size);
// Closes fd; nothing for -1.
void close_fd(int fd);
// Are both descriptors open on the same file (or pipe, socket, terminal)?
bool same_file(int a, int b);
// Where the next write to `fd` lands when it is a regular file: its offset, or
// its size when it was opened for appending; -1 for anything else.
off_t write_position(int fd);
// Moves `fd` to `at` and cuts the file there. Outcomes ignored.
void cut_back(int fd, off_t at);
// Makes the pages of [p, p + n) present and writable in one request, where
// the kernel can: cheaper than a fault per page while they are filled.
void prefault(void* p, std::size_t n);
// From this many bytes on, a block about to be filled is worth a prefault:
// below it, the few page faults cost less than the call.
inline constexpr std::size_t kPrefaultFrom = 65536;
// Room for `n` bytes in `s` (reserve), its pages prefaulted when it is large.
void reserve_filled(std::string& s, std::size_t n);
// Room for `n` bytes in `s`, what it holds kept; a block it outgrows is
// zeroed before it goes back (it held a request's bytes).
void reserve_wiped(std::string& s, std::size_t n);
// Ignores SIGPIPE and SIGXFSZ, so that neither a client that went away nor a
// file-size limit on a regular-file output can kill the process: the write
// fails like any other. Turns core dumps off: a core file would hold the
// visitor's environment and cookies.
void harden_signals_and_limits();

// --- inline details ---------------------------------------------------------

// Room up to this many bytes is asked for at once when that many are
// announced: address space only, whose pages come as the bytes arrive, so
// the body is neither copied nor zero-filled again as it grows. Past it, the
// room doubles as bytes arrive, so a huge announced length with a short body
// costs only the body.
inline constexpr std::size_t kReadReserve = std::size_t{16} << 20;
// Bytes asked of the source per read; zero-filled just before they are read.
inline constexpr std::size_t kReadChunk = 65536;

template <class Read>
std::string read_growing(std::size_t limit, Read read) {
    std::string buf;
    buf.reserve(limit < kReadReserve ? limit : kReadReserve);
    std::size_t have = 0;
    while (have < limit) {
        std::size_t want = limit - have < kReadChunk ? limit - have : kReadChunk;
        if (have + want > buf.capacity())
            buf.reserve(2 * buf.capacity() > have + want ? 2 * buf.capacity() : have + want);
        buf.resize(have + want);
        long n = read(buf.data() + have, want);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    buf.resize(have);
    return buf;
}

template <class Read>
void discard_growing(std::size_t limit, Read read) {
    char buf[8192];
    for (std::size_t gone = 0; gone < limit;) {
        std::size_t want = limit - gone < sizeof buf ? limit - gone : sizeof buf;
        long n = read(buf, want);
        if (n <= 0) break;
        gone += static_cast<std::size_t>(n);
    }
}

}  // namespace cgi::os
