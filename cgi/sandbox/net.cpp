/*
 * Builds ready-made socket addresses from numeric text, one per 64-byte step of a single page, and
 * then freezes that page. A later lookup rebuilds the wanted address the same way, compares bytes
 * and returns a pointer into the page itself, since the filter judges where the pointer lies. So
 * seal has to succeed before sealed can find anything, and it succeeds at most once. Unix sockets
 * go another way: they are connected up front and kept in a list, searched by path or descriptor.
 */
#include "cgi/sandbox/net.h"

#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef SYS_mseal
#define SYS_mseal 462
#endif

namespace cgi::net {
namespace {

constexpr std::size_t kPage = 4096, kStep = 64;  // the filter admits pointers on 64-byte steps
unsigned char* g_page = nullptr;

// The socket address of `d`, in `out` (room for a sockaddr_in6); its length, or 0.
socklen_t address_of(const Destination& d, unsigned char* out) {
    // INET6_ADDRSTRLEN counts the terminator, hence >=. An embedded NUL would let inet_pton accept
    // just the text before it.
    if (d.address.empty() || d.address.size() >= INET6_ADDRSTRLEN || d.address.find('\0') != std::string_view::npos)
        return 0;
    std::string text(d.address);
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(d.port);
        std::memcpy(out, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(d.port);
        std::memcpy(out, &v6, sizeof v6);
        return sizeof v6;
    }
    return 0;
}

}  // namespace

bool address_of(const Destination& d, sockaddr_storage* out, socklen_t* length) {
    *length = address_of(d, reinterpret_cast<unsigned char*>(out));
    return *length != 0;
}

bool seal(std::span<const Destination> destinations) {
    if (destinations.empty() || g_page != nullptr) return false;
    void* p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    auto* page = static_cast<unsigned char*>(p);
    std::size_t at = 0;
    for (const Destination& d : destinations) {
        if (at + kStep > kPage) break;
        // The length rides in the step's last byte, beyond any socket address.
        socklen_t n = address_of(d, page + at);
        // A skipped entry does not advance the offset, so used steps stay contiguous and a zero
        // length byte marks the end for sealed.
        if (n == 0) continue;
        page[at + kStep - 1] = static_cast<unsigned char>(n);
        at += kStep;
    }
    if (::mprotect(page, kPage, PROT_READ) != 0 || ::syscall(SYS_mseal, page, kPage, 0) != 0) {
        (void)::munmap(page, kPage);
        return false;
    }
    g_page = page;
    return true;
}

const sockaddr* sealed(std::string_view address, std::uint16_t port, socklen_t* length) {
    if (g_page == nullptr) return nullptr;
    unsigned char want[sizeof(sockaddr_in6)] = {};
    socklen_t n = address_of({address, port}, want);
    if (n == 0) return nullptr;
    // The third destination starts at 128 with its length at 191. The bound on the offset ends the
    // search when all 64 steps are full. Comparing whole structures works because both sides start
    // zeroed, padding included.
    for (std::size_t at = 0; at + kStep <= kPage && g_page[at + kStep - 1] != 0; at += kStep)
        if (g_page[at + kStep - 1] == n && std::memcmp(g_page + at, want, n) == 0) {
            *length = n;
            return reinterpret_cast<const sockaddr*>(g_page + at);
        }
    return nullptr;
}

std::uintptr_t page() { return reinterpret_cast<std::uintptr_t>(g_page); }

namespace {
struct Held {
    std::string path;
    int fd;
};
std::vector<Held> g_unix;
}  // namespace

bool hold_unix(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path is refused, so the zeroed structure still ends it with a NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    g_unix.push_back({std::string(path), fd});
    return true;
}

bool is_unix_socket(int fd) {
    for (const Held& h : g_unix)
        if (h.fd == fd) return true;
    return false;
}

int unix_socket(std::string_view path) {
    // If a path was held twice, the first connection is returned.
    for (const Held& h : g_unix)
        if (h.path == path) return h.fd;
    return -1;
}

}  // namespace cgi::net
