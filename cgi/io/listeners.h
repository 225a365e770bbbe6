// The sockets a FastCGI or SCGI process serves, found once at start-up, and
// the TCP peers it serves. Below the connection layer (cgi/io/fastcgi_scgi.h).
#pragma once

#include <sys/socket.h>

#include <string_view>
#include <vector>

namespace cgi::listeners {

struct Listener {
    int fd;
    bool tcp;  // AF_INET or AF_INET6, not a unix socket
};

// A peer's address: AF_INET (the first 4 bytes) or AF_INET6 (16 bytes).
struct Address {
    int family;
    unsigned char bytes[16];
};

struct Sockets {
    std::vector<Listener> listeners;  // listening, non-blocking, by descriptor
    int connected = -1;               // a socket unit's Accept=yes connection, non-blocking; -1 when none
};

// Is descriptor 0 a listening socket, or did systemd pass sockets to this
// process (sd_listen_fds(3): LISTEN_PID, LISTEN_FDS)?
bool present();
// Finds the sockets: descriptor 0 when it listens, else the LISTEN_FDS
// descriptors from 3 (or the one connected socket of Accept=yes); unsets
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES; makes them non-blocking. False
// when there is none, or one cannot be made non-blocking.
bool find(Sockets* out);
// The IPv4 and IPv6 addresses (RFC 4291 text form) of a comma-separated
// list such as FCGI_WEB_SERVER_ADDRS, spaces around each allowed; what is no
// address is left out.
std::vector<Address> parse_addresses(std::string_view list);
// Is `peer` served? A unix peer always; an IP peer when `allowed` holds it,
// or, with no list (`allowed` null), when it is loopback (127/8, ::1). An
// IPv4-mapped IPv6 peer (RFC 4291 2.5.5.2) counts as its IPv4 address.
bool peer_allowed(const sockaddr_storage& peer, const std::vector<Address>* allowed);
// The same for an address in text form (a request's REMOTE_ADDR); what is no
// address is refused.
bool remote_allowed(std::string_view text, const std::vector<Address>* allowed);

}  // namespace cgi::listeners
