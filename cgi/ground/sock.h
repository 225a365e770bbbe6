// The raw socket calls of the connection layer (cgi/io/fastcgi_scgi.h): no state,
// no failure raised, errors returned as negative errno values.
#pragma once

#include <cstddef>
#include <cstdint>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace cgi::sock {

// Is `fd` a socket that listens (SO_ACCEPTCONN)?
bool is_listening(int fd);
// Is `fd` a stream socket at all (listening or connected)?
bool is_stream_socket(int fd);
// The address family of the socket `fd` (AF_UNIX, AF_INET, AF_INET6), -1 when unknown.
int family(int fd);
// Makes `fd` non-blocking; false when the kernel refuses.
bool set_nonblocking(int fd);
// accept4(listener, ..., SOCK_NONBLOCK | SOCK_CLOEXEC): the new descriptor, or -errno.
int accept_nonblocking(int listener, sockaddr_storage* peer, socklen_t* size);
// One read(2): the bytes read, 0 at the end, -errno on an error (EAGAIN included).
long read_some(int fd, char* buf, std::size_t size);
// One writev(2): the bytes written or -errno.
long writev_some(int fd, const iovec* parts, int count);
// poll(2): the number of ready descriptors, or -errno (-EINTR when a signal came).
int poll_some(pollfd* fds, nfds_t count, int timeout_ms);
// Ends sending on `fd` (the peer reads its end) and keeps receiving.
void shutdown_write(int fd);
// A non-blocking, close-on-exec pipe (pipe2): false when the kernel refuses.
bool make_pipe(int fds[2]);
// The process's soft limit on open descriptors (RLIMIT_NOFILE); -1 when unlimited or unknown.
long max_files();
// close(2), the result ignored.
void close(int fd);
// Milliseconds of the monotonic clock (the vDSO: no system call).
std::int64_t now_ms();

}  // namespace cgi::sock
