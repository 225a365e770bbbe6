// The peers a TCP listener serves: FCGI_WEB_SERVER_ADDRS read as a list of
// addresses, and each peer (IPv4, IPv6, IPv4-mapped IPv6, unix) held
// against it, or against loopback when there is no list.
#include "cgi/io/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace listeners = cgi::listeners;

namespace {

// A peer's address from its text form; AF_UNIX for "unix".
sockaddr_storage peer(const char* text) {
    sockaddr_storage s{};
    if (std::strcmp(text, "unix") == 0) {
        s.ss_family = AF_UNIX;
    } else if (std::strchr(text, ':') == nullptr) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(s);
        v4.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    }
    return s;
}

struct PeerCase {
    std::optional<std::string> list;  // FCGI_WEB_SERVER_ADDRS, or none
    const char* peer;
    bool served;
};

const PeerCase kPeerCases[] = {
    // No list: loopback only, in either family.
    {std::nullopt, "127.0.0.1", true},
    {std::nullopt, "127.200.0.9", true},
    {std::nullopt, "10.0.0.1", false},
    {std::nullopt, "::1", true},
    {std::nullopt, "::2", false},
    {std::nullopt, "::ffff:127.0.0.1", true},
    {std::nullopt, "::ffff:10.0.0.1", false},
    {std::nullopt, "unix", true},
    // A list: its addresses alone, loopback no longer implied.
    {"10.9.8.7", "10.9.8.7", true},
    {"10.9.8.7", "127.0.0.1", false},
    {"10.9.8.7", "::ffff:10.9.8.7", true},
    {"10.9.8.7", "unix", true},
    {" 10.9.8.7 , ::1 ", "::1", true},
    {"10.9.8.7,::1", "::2", false},
    {"2001:db8::5", "2001:db8::5", true},
    {"2001:db8::5", "2001:db8::6", false},
    // Entries that are no address are left out; the others still count.
    {"nonsense,,10.9.8.300, 10.1.1.1", "10.1.1.1", true},
    {"nonsense", "127.0.0.1", false},
    {"", "127.0.0.1", false},
    // An IPv4 list entry is not an IPv6 peer whose last bytes match.
    {"10.9.8.7", "::a09:807", false},
};

TEST(Listeners, ServesThePeersOfTheListOrLoopback) {
    for (const PeerCase& c : kPeerCases) {
        SCOPED_TRACE((c.list ? "list \"" + *c.list + "\"" : std::string("no list")) + ", peer " + c.peer);
        std::vector<listeners::Address> allowed;
        if (c.list) allowed = listeners::parse_addresses(*c.list);
        EXPECT_EQ(listeners::peer_allowed(peer(c.peer), c.list ? &allowed : nullptr), c.served);
    }
}

TEST(Listeners, ReadsEachAddressOfTheList) {
    std::vector<listeners::Address> got = listeners::parse_addresses(" 10.9.8.7,x, ::1,");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].family, AF_INET);
    const unsigned char v4[4] = {10, 9, 8, 7};
    EXPECT_EQ(std::memcmp(got[0].bytes, v4, 4), 0);
    EXPECT_EQ(got[1].family, AF_INET6);
    EXPECT_EQ(got[1].bytes[15], 1);
}

}  // namespace
