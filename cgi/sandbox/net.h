// The TCP destinations a program may connect to, held in one page that is
// made read-only and sealed (mseal) before the system-call filter: the filter
// admits connect only with an address inside that page, so no other address
// can be reached, and Landlock confines the port as well.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <sys/socket.h>

namespace cgi::net {

// A numeric address (IPv4 or IPv6) and a TCP port.
struct Destination {
    std::string_view address;
    std::uint16_t port;
};

// Fills the page with `destinations` (at most 64; an address that is not
// numeric is left out), makes it read-only and seals it. False when the
// kernel cannot seal it (the page is then dropped) or nothing was given.
bool seal(std::span<const Destination> destinations);
// The socket address of `d` into `out` and its length; false when the address is not numeric.
bool address_of(const Destination& d, sockaddr_storage* out, socklen_t* length);
// The sealed socket address for (address, port) and its length; null when it
// is not among the sealed ones.
const sockaddr* sealed(std::string_view address, std::uint16_t port, socklen_t* length);
// The page's address; 0 when no page is sealed.
std::uintptr_t page();

// Connects to the unix socket at `path` now and keeps the descriptor; false
// when it does not connect.
bool hold_unix(std::string_view path);
// The descriptor connected to `path` by hold_unix; -1 when none.
int unix_socket(std::string_view path);
// Is `fd` one of the descriptors hold_unix connected?
bool is_unix_socket(int fd);

}  // namespace cgi::net
