#include "cgi/builtins/platform.h"

#include "cgi/failure/failure.h"
#include "cgi/failure/failure_internal.h"
#include "cgi/ground/lifecycle.h"
#include "cgi/ground/os.h"
#include "cgi/ground/trace_internal.h"
#include "cgi/io/channel.h"
#include "cgi/io/output.h"
#include "cgi/sandbox/net.h"
#include "cgi/sandbox/preopened.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include <sys/stat.h>

namespace cgi {

std::string_view GETENV(std::string_view name, Site at) {
    CGI_BUILTIN("GETENV", at);
    return channel::current().env(name);
}

namespace {
// The descriptors FOPEN gave and FCLOSE has not closed (preopened ones aside).
CGI_START_STATE std::vector<int> g_opened;

// Under the sandbox only a regular file is read: a device or a FIFO could
// stream for ever or hold the page up.
int open_regular(std::string_view name) {
    int fd = preopened::open_read(name);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        os::close_fd(fd);
        return -1;
    }
    return fd;
}
}  // namespace

int FOPEN(Arg name, Site at) {
    CGI_BUILTIN("FOPEN", at);
    if (!name) RAISE({.GenCode = kGenArgument, .SubCode = kSubFopen, .Operation = "FOPEN"});
    int preopened_fd = preopened::take(*name);
    if (preopened_fd >= 0) return preopened_fd;
    switch (preopened::opens()) {
        case preopened::Opens::PreopenedOnly:
            return -1;  // the filter admits no open
        case preopened::Opens::RegularOnly:
            break;
        case preopened::Opens::Free: {
            int fd = os::open_read(*name);
            if (fd >= 0) g_opened.push_back(fd);
            return fd;
        }
    }
    int fd = open_regular(*name);
    if (fd >= 0) g_opened.push_back(fd);
    return fd;
}

std::size_t FREAD(int fd, char* buf, std::size_t size, Site at) {
    CGI_BUILTIN("FREAD", at);
    if (preopened::is_preopened(fd)) return preopened::read(fd, buf, size);
    return os::read_some(fd, buf, size);
}

void FCLOSE(int fd, Site at) {
    CGI_BUILTIN("FCLOSE", at);
    if (preopened::is_preopened(fd)) return;  // kept for the next FOPEN of its name
    if (net::is_unix_socket(fd)) return;      // the process's for its life
    g_opened.erase(std::remove(g_opened.begin(), g_opened.end(), fd), g_opened.end());
    os::close_fd(fd);
}

int TCPCONNECT(Arg address, std::uint16_t port, Site at) {
    CGI_BUILTIN("TCPCONNECT", at);
    if (!address) RAISE({.GenCode = kGenArgument, .SubCode = kSubTcpconnect, .Operation = "TCPCONNECT"});
    socklen_t length = 0;
    const sockaddr* to = net::sealed(*address, port, &length);
    // Under the sandbox only the sealed destinations connect: no call is made for another.
    if (to == nullptr && preopened::opens() != preopened::Opens::Free) return -1;
    sockaddr_storage room{};
    if (to == nullptr) {
        // No sandbox: the address is made here, as the sealed page would hold it.
        if (!net::address_of({*address, port}, &room, &length)) return -1;
        to = reinterpret_cast<const sockaddr*>(&room);
    }
    int fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do r = ::connect(fd, to, length);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        os::close_fd(fd);
        return -1;
    }
    g_opened.push_back(fd);
    return fd;
}

int UNIXSOCKET(Arg path, Site at) {
    CGI_BUILTIN("UNIXSOCKET", at);
    if (!path) RAISE({.GenCode = kGenArgument, .SubCode = kSubUnixsocket, .Operation = "UNIXSOCKET"});
    int fd = net::unix_socket(*path);
    if (fd >= 0 || preopened::opens() != preopened::Opens::Free) return fd;
    return net::hold_unix(*path) ? net::unix_socket(*path) : -1;
}

// At a request's end every descriptor FOPEN gave that FCLOSE has not closed
// is closed, so a raise between the two leaks nothing.
const bool g_files_enlisted = lifecycle::enlist({[] {
    for (int fd : g_opened) os::close_fd(fd);
    g_opened.clear();
}});

namespace {
void write_parts(int fd, std::span<const std::string_view> parts) {
    if (fd == 1 && request_ended()) {
        // QUIT completed the response: a destructor's bytes go nowhere.
        std::size_t bytes = 0;
        for (std::string_view p : parts) bytes += p.size();
        dropped_after_end(bytes);
    } else if (fd == 1)
        out::write(parts);
    else
        (void)os::write_all(fd, parts);
}
}  // namespace

void FWRITE(int fd, std::initializer_list<Arg> texts, Site at) {
    CGI_BUILTIN("FWRITE", at);
    for (const Arg& t : texts)
        if (!t) RAISE({.GenCode = kGenArgument, .SubCode = kSubFwrite, .Operation = "FWRITE"});
    // Gathered in groups of kGroup texts, in order; a call has rarely more than three.
    constexpr std::size_t kGroup = 8;
    std::string_view parts[kGroup];
    std::size_t n = 0;
    for (const Arg& t : texts) {
        parts[n++] = *t;
        if (n == kGroup) {
            write_parts(fd, parts);
            n = 0;
        }
    }
    if (n > 0) write_parts(fd, std::span(parts, n));
}

namespace {
constexpr int kGenCreate = 20, kGenWrite = 24;  // "Create error", "Write error"

[[noreturn]] void save_failed(int gen, std::uint16_t sub, std::string_view path, int error) {
    const char* name = ::strerrorname_np(error);
    std::string text = std::string(path) + ": " + std::strerror(error) + " (" + (name ? name : "?") + ")";
    RAISE({.GenCode = gen,
           .SubCode = sub,
           .Description = text,
           .Operation = "FSAVE",
           .OsCode = static_cast<std::uint16_t>(error),
           .FileName = path});
}

int open_new(const std::string& name) {
    int fd;
    do fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}
}  // namespace

void FSAVE(Arg path, std::initializer_list<Arg> texts, Site at) {
    CGI_BUILTIN("FSAVE", at);
    if (!path || path->empty() || path->find('\0') != std::string_view::npos)
        RAISE({.GenCode = kGenArgument, .SubCode = kSubFsave, .Operation = "FSAVE"});
    for (const Arg& t : texts)
        if (!t) RAISE({.GenCode = kGenArgument, .SubCode = kSubFsave, .Operation = "FSAVE"});
    static unsigned serial = 0;
    const std::string target(*path);
    const std::string temporary = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++serial);
    int fd = open_new(temporary);
    if (fd < 0) save_failed(kGenCreate, kSubFsaveCreate, *path, errno);
    std::vector<std::string_view> parts;
    parts.reserve(texts.size());
    for (const Arg& t : texts) parts.push_back(*t);
    int error = 0;
    if (!os::write_all(fd, parts) || ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        (void)::unlink(temporary.c_str());
        save_failed(kGenWrite, kSubFsaveRename, *path, error);
    }
    if (error != 0) {
        (void)::unlink(temporary.c_str());
        save_failed(kGenWrite, kSubFsaveWrite, *path, error);
    }
    // The rename is kept once the folder is synced; a file system that
    // cannot sync a folder (EINVAL) keeps it as it may.
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        int r = ::fsync(dir);
        int e = errno;
        ::close(dir);
        if (r != 0 && e != EINVAL) save_failed(kGenWrite, kSubFsaveWrite, *path, e);
    }
}

}  // namespace cgi
