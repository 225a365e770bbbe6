/*
 * Thin wrappers over single kernel calls on a descriptor, each turning the outcome into a plain
 * return value. Calls that yield a count or a descriptor fold errno into the result as a negative
 * number, so the caller reads the error from the value itself; yes-or-no calls answer false on an
 * error.
 */
#include "cgi/ground/sock.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace cgi::sock {

bool is_listening(int fd) {
    // A descriptor that is no socket makes getsockopt fail, and so counts as not listening.
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on != 0;
}

bool is_stream_socket(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

int family(int fd) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return -1;
    return a.ss_family;
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of flags, so the current ones are read first and kept.
    return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

int accept_nonblocking(int listener, sockaddr_storage* peer, socklen_t* size) {
    *size = sizeof *peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(peer), size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

long read_some(int fd, char* buf, std::size_t size) {
    ssize_t n = ::read(fd, buf, size);
    return n >= 0 ? static_cast<long>(n) : -errno;
}

long writev_some(int fd, const iovec* parts, int count) {
    ssize_t n = ::writev(fd, parts, count);
    return n >= 0 ? static_cast<long>(n) : -errno;
}

int poll_some(pollfd* fds, nfds_t count, int timeout_ms) {
    int n = ::poll(fds, count, timeout_ms);
    return n >= 0 ? n : -errno;
}

void shutdown_write(int fd) { (void)::shutdown(fd, SHUT_WR); }

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0; }

long max_files() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<long>(r.rlim_cur);
}

void close(int fd) { (void)::close(fd); }

std::int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // Both parts round down to whole milliseconds: 2 s and 345678901 ns give 2000 + 345 = 2345.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace cgi::sock
