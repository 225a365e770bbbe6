#include "cgi/sandbox/preopened.h"

#include <cerrno>
#include <string>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cgi::preopened {
namespace {

struct Preopened {
    std::string name;
    int fd;
    off_t at;  // where the next read starts
};

constexpr long kSysMseal = 462;  // Linux 6.10; older C library headers lack it
Opens g_opens = Opens::Free;
std::vector<Preopened> g_preopened;  // a handful at most: a list is enough

Preopened* find_fd(int fd) {
    for (Preopened& h : g_preopened)
        if (h.fd == fd) return &h;
    return nullptr;
}

}  // namespace

void set_opens(Opens how) { g_opens = how; }
Opens opens() { return g_opens; }

bool open_ahead(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    std::string path(name);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // A device, a FIFO or a folder is never read: only a regular file is preopened.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    g_preopened.push_back({std::move(path), fd, 0});
    return true;
}

int take(std::string_view name) {
    for (Preopened& h : g_preopened)
        if (h.name == name) {
            h.at = 0;
            return h.fd;
        }
    return -1;
}

bool is_preopened(int fd) { return fd >= 0 && find_fd(fd) != nullptr; }

std::size_t read(int fd, char* buf, std::size_t size) {
    Preopened* h = find_fd(fd);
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

namespace {
unsigned char* g_settings = nullptr;
constexpr std::size_t kPage = 4096, kStep = 64;  // the filter admits pointers on 64-byte steps
}  // namespace

bool seal_open_settings() {
    if (g_settings != nullptr) return true;
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    // The kernel must know openat2 (Linux 5.6): asked with a name that cannot exist.
    if (::syscall(SYS_openat2, AT_FDCWD, "", &how, sizeof how) >= 0 || errno == ENOSYS) return false;
    void* p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    auto* page = static_cast<unsigned char*>(p);
    // Every step holds the same settings: whichever the filter admits, it is these.
    for (std::size_t at = 0; at + kStep <= kPage; at += kStep) std::memcpy(page + at, &how, sizeof how);
    if (::mprotect(page, kPage, PROT_READ) != 0 || ::syscall(kSysMseal, page, kPage, 0) != 0) {
        (void)::munmap(page, kPage);
        return false;
    }
    g_settings = page;
    return true;
}

bool close_stream_reopening() {
    bool all = true;
    for (int fd : {1, 2}) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        if ((st.st_mode & 07777) == S_IWUSR || ::fchmod(fd, S_IWUSR) == 0) continue;
        // Not made so (another owner's pipe): it matters only where the
        // process could still open it for reading.
        bool own = st.st_uid == ::geteuid();
        if ((own && (st.st_mode & S_IRUSR)) || (st.st_mode & (S_IRGRP | S_IROTH))) all = false;
    }
    // The effective set alone: capset is outside the filter, so they stay gone.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) == 0 &&
        (data[0].effective & ((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH))) != 0) {
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &head, data) != 0) all = false;
    }
    return all;
}

std::uintptr_t open_settings_page() { return reinterpret_cast<std::uintptr_t>(g_settings); }

int open_read(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return -1;
    std::string path(name);
    long fd;
    do {
        fd = g_settings != nullptr ? ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), g_settings, sizeof(open_how))
                                   : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

Range range() {
    Range r{-1, -1};
    for (const Preopened& h : g_preopened) {
        if (r.lo < 0 || h.fd < r.lo) r.lo = h.fd;
        if (h.fd > r.hi) r.hi = h.fd;
    }
    return r;
}

}  // namespace cgi::preopened
