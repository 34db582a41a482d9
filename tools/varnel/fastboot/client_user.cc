// SPDX-License-Identifier: Apache-2.0
#include "fastboot/client_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "fastboot/endpoint.h"

namespace varnel::tool::fastboot {
namespace {

// An address and port as the kernel's tables write them: the address's
// bytes as 32-bit words of the machine's order, in hexadecimal (8 digits
// for IPv4, 32 for IPv6), a colon and the port. An IPv4-mapped address
// reads as its IPv4 address.
bool parse_table_endpoint(const std::string &text, Endpoint *endpoint)
{
    const size_t colon = text.find(':');
    if ((colon != 8 && colon != 32) || text.size() != colon + 5)
        return false;
    sockaddr_storage address{};
    uint32_t words[4];
    for (size_t i = 0; i < colon / 8; i++) {
        if (std::sscanf(text.c_str() + 8 * i, "%8x", &words[i]) != 1)
            return false;
    }
    unsigned port;
    if (std::sscanf(text.c_str() + colon + 1, "%4x", &port) != 1)
        return false;
    if (colon == 8) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, words, 4);
        v4.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, words, 16);
        v6.sin6_port = htons(static_cast<uint16_t>(port));
    }
    *endpoint = endpoint_of(address);
    return true;
}

// A socket as the kernel lists it: its owner, and its inode, which is 0
// where no process holds it any more (a socket closed while its connection
// ends, TIME_WAIT): its owner is then listed as 0, root, whoever it was.
struct Listed {
    uid_t uid;
    unsigned long inode;
};

// The sockets whose own end is `own` and whose other end is `other`, as the
// kernel lists them in `table`.
void find_sockets(const char *table, const Endpoint &own, const Endpoint &other,
                  std::vector<Listed> *found)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        Endpoint listed_local, listed_remote;
        if (parse_table_endpoint(local, &listed_local) &&
            parse_table_endpoint(remote, &listed_remote) && listed_local == own &&
            listed_remote == other)
            found->push_back({static_cast<uid_t>(uid), inode});
    }
}

}  // namespace

std::string refusal_of_client(const sockaddr_storage &peer, const sockaddr_storage &local)
{
    const Endpoint client = endpoint_of(peer);
    const Endpoint server = endpoint_of(local);
    // The client's socket is the one whose own end is the peer's. An IPv4
    // client of a server at [::] has an IPv4 socket, listed in tcp; an IPv6
    // socket connected to an IPv4-mapped address is listed in tcp6.
    std::vector<Listed> found;
    find_sockets("/proc/net/tcp", client, server, &found);
    find_sockets("/proc/net/tcp6", client, server, &found);
    if (found.empty()) {
        if (!on_this_machine(client))
            return "";
        return "the client's socket is not listed (closed, or reset): its user cannot be told";
    }
    const uid_t served = geteuid();
    for (const Listed &socket : found) {
        if (socket.inode == 0)
            return "the client's socket is closed: its user cannot be told";
        if (socket.uid != 0 && socket.uid != served) {
            std::string who = served == 0 ? "only root is"
                                          : "only root and user " + std::to_string(served) + " are";
            return "user " + std::to_string(socket.uid) + " is not served here: " + who;
        }
    }
    return "";
}

}  // namespace varnel::tool::fastboot
