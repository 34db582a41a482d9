// SPDX-License-Identifier: Apache-2.0
#include "fastboot/client_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varnel::tool::fastboot {
namespace {

// An address and port as the kernel's table writes them: the address's
// bytes as 32-bit words of the machine's order, in hexadecimal, and the
// port.
std::string table_form(const sockaddr_storage &address)
{
    char text[64];
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        std::snprintf(text, sizeof(text), "%08X:%04X", v4.sin_addr.s_addr, ntohs(v4.sin_port));
        return text;
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    uint32_t words[4];
    std::memcpy(words, &v6.sin6_addr, sizeof(words));
    std::snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                  words[3], ntohs(v6.sin6_port));
    return text;
}

bool from_this_machine(const sockaddr_storage &peer)
{
    if (peer.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
        return ntohl(v4.sin_addr.s_addr) >> 24 == 127;
    }
    if (peer.ss_family != AF_INET6)
        return false;
    const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The user owning the socket whose own end is `own` and whose other end is
// `other`, as the kernel lists it; nullopt where it lists none.
std::optional<uid_t> socket_owner(const char *table, const std::string &own,
                                  const std::string &other)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (local == own && remote == other)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

std::string refusal_of_client(const sockaddr_storage &peer, const sockaddr_storage &local)
{
    if (!from_this_machine(peer))
        return "";
    // The client's socket is the one whose own end is the peer's.
    const char *table = peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    std::optional<uid_t> owner = socket_owner(table, table_form(peer), table_form(local));
    const uid_t server = geteuid();
    if (owner && (*owner == 0 || *owner == server))
        return "";
    if (!owner)
        return "the client's user cannot be told: served are root and the server's own user";
    std::string served =
        server == 0 ? "only root is" : "only root and user " + std::to_string(server) + " are";
    return "user " + std::to_string(*owner) + " is not served here: " + served;
}

unsigned char *RefusingDevice::download_room(uint32_t, std::string *refusal)
{
    *refusal = reason_;
    return nullptr;
}

}  // namespace varnel::tool::fastboot
