#include "cgi/sandbox/held.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cgi::held {
namespace {

struct Held {
    std::string name;
    int fd;
    off_t at;  // where the next read starts
};

Opens g_opens = Opens::Free;
std::vector<Held> g_held;  // a handful at most: a list is enough

Held* find_fd(int fd) {
    for (Held& h : g_held)
        if (h.fd == fd) return &h;
    return nullptr;
}

}  // namespace

void set_opens(Opens how) { g_opens = how; }
Opens opens() { return g_opens; }

bool hold(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    std::string path(name);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // A device, a FIFO or a folder is never read: only a regular file is held.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    g_held.push_back({std::move(path), fd, 0});
    return true;
}

int take(std::string_view name) {
    for (Held& h : g_held)
        if (h.name == name) {
            h.at = 0;
            return h.fd;
        }
    return -1;
}

bool is_held(int fd) { return fd >= 0 && find_fd(fd) != nullptr; }

std::size_t read(int fd, char* buf, std::size_t size) {
    Held* h = find_fd(fd);
    if (h == nullptr) return 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, size, h->at);
        if (n >= 0) {
            h->at += n;
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return 0;  // a failed read ends the data, like its end
    }
}

Range range() {
    Range r{-1, -1};
    for (const Held& h : g_held) {
        if (r.lo < 0 || h.fd < r.lo) r.lo = h.fd;
        if (h.fd > r.hi) r.hi = h.fd;
    }
    return r;
}

}  // namespace cgi::held
