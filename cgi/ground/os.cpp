#include "cgi/ground/os.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cgi/ground/bytes_internal.h"

extern char** environ;

namespace cgi::os {

std::string_view env_lookup(char* const* envp, std::string_view name) {
    // getenv() matches case-sensitively, so walk the environment: the first
    // entry whose name equals `name` ignoring ASCII case wins.
    // An entry is compared byte by byte and left at its first difference, so
    // a lookup never reads past the names of the entries it skips.
    if (envp == nullptr) return {};
    for (char* const* e = envp; *e != nullptr; ++e) {
        const char* entry = *e;
        std::size_t i = 0;
        for (; i < name.size(); ++i) {
            char c = entry[i];
            if (c == '\0' || c == '=' ||
                bytes::upper(static_cast<unsigned char>(c)) != bytes::upper(static_cast<unsigned char>(name[i])))
                break;
        }
        if (i == name.size() && entry[i] == '=') return std::string_view(entry + i + 1);
    }
    return {};
}

bool write_all(int fd, std::string_view data) { return write_all(fd, std::span(&data, 1)); }

bool write_all(int fd, std::span<const std::string_view> parts) {
    // Up to kBatch parts go in one request; a longer list goes batch by batch.
    constexpr std::size_t kBatch = 16;
    iovec iov[kBatch];
    for (std::size_t first = 0; first < parts.size();) {
        int count = 0;
        for (; first < parts.size() && count < static_cast<int>(kBatch); ++first) {
            if (parts[first].empty()) continue;
            iov[count++] = {const_cast<char*>(parts[first].data()), parts[first].size()};
        }
        iovec* v = iov;
        while (count > 0) {
            ssize_t n = ::writev(fd, v, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // A non-blocking descriptor: wait until it takes more.
                    pollfd pfd{fd, POLLOUT, 0};
                    if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
                }
                return false;
            }
            if (n == 0) return false;
            // Drop what was written: whole parts, then the front of the next.
            auto done = static_cast<std::size_t>(n);
            while (count > 0 && done >= v->iov_len) done -= v->iov_len, ++v, --count;
            if (count > 0) {
                v->iov_base = static_cast<char*>(v->iov_base) + done;
                v->iov_len -= done;
            }
        }
    }
    return true;
}

void write_nowait(int fd, std::string_view data) {
    // Asked without waiting, and without touching the descriptor's flags,
    // which other processes share: a socket takes MSG_DONTWAIT; a pipe that
    // signals room takes PIPE_BUF bytes whole, so such a write never blocks.
    if (data.empty()) return;
    if (data.size() > PIPE_BUF) data = data.substr(0, PIPE_BUF);
    if (::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0) return;
    (void)!::write(fd, data.data(), data.size());
}

std::string read_upto(int fd, std::size_t limit) {
    return read_growing(limit, [fd](char* buf, std::size_t size) -> long {
        for (;;) {
            ssize_t n = ::read(fd, buf, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    });
}

void discard_upto(int fd, std::size_t limit) {
    discard_growing(limit, [fd](char* buf, std::size_t size) -> long {
        for (;;) {
            ssize_t n = ::read(fd, buf, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    });
}

void unset_env(std::string_view name) {
    // unsetenv takes the exact spelling: each matching entry's own name is
    // taken in turn, until no entry matches.
    for (;;) {
        std::string found;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            std::size_t eq = entry.find('=');
            if (eq != std::string_view::npos && bytes::equal_upper(entry.substr(0, eq), name)) {
                found.assign(entry.substr(0, eq));
                break;
            }
        }
        if (found.empty() || ::unsetenv(found.c_str()) != 0) return;
    }
}

void wipe(void* p, std::size_t n) {
    if (n > 0) ::explicit_bzero(p, n);
}

int open_read(std::string_view name) {
    // The name needs a terminating NUL; one holding a NUL byte names no file.
    if (name.find('\0') != std::string_view::npos) return -1;
    std::string path(name);
    // Opened without waiting, so a FIFO with no writer cannot hold the page
    // up. The flag stays (a regular file ignores it); read_some waits where
    // a read would block, as a blocking descriptor would.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::size_t read_some(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (errno != EINTR) return 0;  // a failed read ends the data, like its end
    }
}

void close_fd(int fd) {
    if (fd >= 0) (void)::close(fd);
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

off_t write_position(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    int flags = ::fcntl(fd, F_GETFL);
    // An appending descriptor's offset says nothing until it writes: the
    // write lands at the end.
    if (flags >= 0 && (flags & O_APPEND)) return st.st_size;
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : at;
}

void cut_back(int fd, off_t at) {
    (void)::lseek(fd, at, SEEK_SET);
    // A failed cut leaves what went out; nothing else can be done here.
    if (::ftruncate(fd, at) != 0) return;
}

void prefault(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    std::uintptr_t to = reinterpret_cast<std::uintptr_t>(p) + n;
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

void reserve_filled(std::string& s, std::size_t n) {
    if (n <= s.capacity()) return;
    s.reserve(n);
    if (n >= kPrefaultFrom) prefault(s.data(), n);
}

void reserve_wiped(std::string& s, std::size_t n) {
    if (n <= s.capacity()) return;
    std::string bigger;
    bigger.reserve(n > 2 * s.capacity() ? n : 2 * s.capacity());
    bigger.assign(s);
    wipe(s.data(), s.size());
    s.swap(bigger);
}

void harden_signals_and_limits() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGPIPE, &sa, nullptr);
    (void)::sigaction(SIGXFSZ, &sa, nullptr);
    rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    // A core limit alone does not stop a core piped to a handler.
    (void)::prctl(PR_SET_DUMPABLE, 0);
}

}  // namespace cgi::os
