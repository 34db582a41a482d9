// SPDX-License-Identifier: Apache-2.0
#include "fastboot/endpoint.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/unique_fd.h"

namespace varnel::tool::fastboot {
namespace {

// RTM_GETROUTE's message: the route, then its destination and interface.
struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    alignas(NLMSG_ALIGNTO) char attributes[RTA_SPACE(16) + RTA_SPACE(4)];
};
static_assert(offsetof(RouteRequest, attributes) == NLMSG_LENGTH(sizeof(rtmsg)));

}  // namespace

Endpoint endpoint_of(const sockaddr_storage &address)
{
    Endpoint endpoint;
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        endpoint.family = AF_INET;
        std::memcpy(endpoint.address.data(), &v4.sin_addr, 4);
        endpoint.port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        endpoint.port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            endpoint.family = AF_INET;
            std::memcpy(endpoint.address.data(), v6.sin6_addr.s6_addr + 12, 4);
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.address.data(), v6.sin6_addr.s6_addr, 16);
            endpoint.scope = v6.sin6_scope_id;
        }
    }
    return endpoint;
}

bool on_this_machine(const Endpoint &endpoint)
{
    static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
    if (endpoint.family == AF_INET && endpoint.address[0] == 127)
        return true;
    if (endpoint.family == AF_INET6 && endpoint.address == kLoopback6)
        return true;
    if (endpoint.family != AF_INET && endpoint.family != AF_INET6)
        return true;
    // The kernel's own route to the address, as the server's answers would
    // take it (ip route get ADDRESS).
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd)
        return true;
    timeval wait{};
    wait.tv_sec = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    RouteRequest request{};
    const size_t length = endpoint.family == AF_INET ? 4 : 16;
    request.route.rtm_family = static_cast<unsigned char>(endpoint.family);
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    size_t used = NLMSG_LENGTH(sizeof(rtmsg));
    auto add = [&](unsigned short type, const void *data, size_t size) {
        auto *attribute = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + used);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        used += RTA_SPACE(size);
    };
    add(RTA_DST, endpoint.address.data(), length);
    if (endpoint.scope != 0)
        add(RTA_OIF, &endpoint.scope, sizeof(endpoint.scope));
    request.header.nlmsg_len = static_cast<uint32_t>(used);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &request, used, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(used))
        return true;
    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    while ((got = recv(fd.get(), answer, sizeof(answer), 0)) < 0 && errno == EINTR) {
    }
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    if (got < 0 || !NLMSG_OK(header, static_cast<size_t>(got)))
        return true;
    if (header->nlmsg_type == NLMSG_ERROR) {
        // No route at all: nothing the server sends reaches it, here or
        // anywhere, so no client of this machine's has it.
        const int error = static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
        return error != -ENETUNREACH && error != -EHOSTUNREACH;
    }
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return true;
    // An anycast address of this machine's is delivered here too.
    const unsigned char type = static_cast<const rtmsg *>(NLMSG_DATA(header))->rtm_type;
    return type == RTN_LOCAL || type == RTN_ANYCAST;
}

}  // namespace varnel::tool::fastboot
