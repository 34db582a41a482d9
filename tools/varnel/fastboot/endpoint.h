// SPDX-License-Identifier: Apache-2.0
// One end of a TCP connection, as the kernel keeps it, and whether an
// address is one of this machine's.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>

namespace varnel::tool::fastboot {

// An address and port. An IPv6 socket's IPv4-mapped address (::ffff:a.b.c.d,
// as a socket listening at [::] sees an IPv4 client) is the IPv4 address it
// maps: the client's own socket may be either kind.
struct Endpoint {
    int family = AF_UNSPEC;  // AF_INET or AF_INET6
    // The address's bytes in the network's order: the first 4 for IPv4.
    std::array<unsigned char, 16> address{};
    uint16_t port = 0;
    // An IPv6 link-local address's interface, which a route needs.
    uint32_t scope = 0;

    // The same address and port (the scope aside: the kernel's tables of
    // sockets do not say it).
    bool operator==(const Endpoint &other) const
    {
        return family == other.family && address == other.address && port == other.port;
    }
};

Endpoint endpoint_of(const sockaddr_storage &address);

// Whether the kernel delivers what is sent to `endpoint` here, in this
// network namespace: one of this machine's own addresses (127/8 and ::1,
// every interface's, a local route's range), as the routes to it say. True
// where the kernel cannot be asked: an address that may be this machine's
// is taken for one.
bool on_this_machine(const Endpoint &endpoint);

}  // namespace varnel::tool::fastboot
