#include "cgi/io/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/ground/os.h"
#include "cgi/ground/sock.h"

namespace cgi::listeners {
namespace {

// A whole decimal environment value; false when unset, empty or anything else.
bool env_whole(const char* name, unsigned long* n) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    const char* end = v + std::strlen(v);
    auto [at, ec] = std::from_chars(v, end, *n);
    return ec == std::errc() && at == end && at != v;
}

// systemd's socket passing: LISTEN_FDS descriptors from 3, for this process.
int passed_descriptors() {
    unsigned long pid = 0, fds = 0;
    if (!env_whole("LISTEN_PID", &pid) || !env_whole("LISTEN_FDS", &fds)) return 0;
    if (pid != static_cast<unsigned long>(::getpid())) return 0;
    return fds > 0 && fds < 1024 ? static_cast<int>(fds) : 0;
}

bool parse_address(std::string_view text, Address* a) {
    std::string s(text);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        a->family = AF_INET;
        std::memcpy(a->bytes, &v4, 4);
        return true;
    }
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        a->family = AF_INET6;
        std::memcpy(a->bytes, &v6, 16);
        return true;
    }
    return false;
}

}  // namespace

bool present() {
    // Asked of the socket itself: a CGI start pays no more than this call
    // (and a look at the environment).
    return sock::is_listening(0) || (passed_descriptors() > 0 && sock::is_stream_socket(3));
}

bool find(Sockets* out) {
    if (sock::is_listening(0)) {
        out->listeners.push_back({0, sock::family(0) != AF_UNIX});
    } else if (int n = passed_descriptors(); n > 0) {
        for (int fd = 3; fd < 3 + n; ++fd)
            if (sock::is_listening(fd)) out->listeners.push_back({fd, sock::family(fd) != AF_UNIX});
        // A socket unit with Accept=yes passes one connected socket.
        if (out->listeners.empty() && n == 1 && sock::is_stream_socket(3) && sock::set_nonblocking(3))
            out->connected = 3;
    }
    // Children the program starts are not this service.
    os::unset_env("LISTEN_PID");
    os::unset_env("LISTEN_FDS");
    os::unset_env("LISTEN_FDNAMES");
    if (out->listeners.empty() && out->connected < 0) return false;
    // Several processes may share a listener: one that finds its connection
    // taken must not wait in accept.
    for (const Listener& l : out->listeners)
        if (!sock::set_nonblocking(l.fd)) return false;
    return true;
}

std::vector<Address> parse_addresses(std::string_view list) {
    std::vector<Address> out;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        Address a{};
        if (!one.empty() && parse_address(one, &a)) out.push_back(a);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

namespace {

// Is `a` served: held by `allowed`, or loopback when there is no list?
bool address_allowed(Address a, const std::vector<Address>* allowed) {
    if (a.family == AF_INET6) {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a.bytes, kMapped, 12) == 0) {
            a.family = AF_INET;
            std::memmove(a.bytes, a.bytes + 12, 4);
        }
    }
    if (allowed == nullptr) {
        if (a.family == AF_INET) return a.bytes[0] == 127;
        static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(a.bytes, kLoopback6, 16) == 0;
    }
    for (const Address& b : *allowed)
        if (b.family == a.family && std::memcmp(b.bytes, a.bytes, a.family == AF_INET ? 4 : 16) == 0) return true;
    return false;
}

}  // namespace

bool peer_allowed(const sockaddr_storage& peer, const std::vector<Address>* allowed) {
    Address a{};
    if (peer.ss_family == AF_INET) {
        a.family = AF_INET;
        std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    } else if (peer.ss_family == AF_INET6) {
        a.family = AF_INET6;
        std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
    } else {
        return true;  // a unix socket
    }
    return address_allowed(a, allowed);
}

bool remote_allowed(std::string_view text, const std::vector<Address>* allowed) {
    Address a{};
    return parse_address(text, &a) && address_allowed(a, allowed);
}

}  // namespace cgi::listeners
