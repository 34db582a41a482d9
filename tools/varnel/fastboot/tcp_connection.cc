// SPDX-License-Identifier: Apache-2.0
#include "fastboot/tcp_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "failure.h"

namespace varnel::tool::fastboot {
namespace {

// Turns a listening address given as text into a listening socket, takes clients from it, and
// moves bytes over a client's connection. parse_listen_address must come first: its bare host and
// checked port are what the Listener hands to getaddrinfo. Listener::accept gives the client's
// descriptor away as an owner, while TcpConnection keeps only its number, so that owner has to
// outlive the connection.
struct AddrinfoFree {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// The numeric flags keep this from waiting on a name lookup. Brackets set an IPv6 address's own
// colons apart from the port's: ::1 and 5554 become "[::1]:5554".
std::string numeric(const sockaddr *address, socklen_t length)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(address, length, host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::string text;
    if (address->sa_family == AF_INET6)
        text += '[';
    text += host;
    if (address->sa_family == AF_INET6)
        text += ']';
    text += ':';
    text += port;
    return text;
}

}  // namespace

ListenAddress parse_listen_address(const std::string &text)
{
    ListenAddress address;
    // The last colon is the port's, since an IPv6 host has colons of its own: "[::1]:5554" splits
    // into "[::1]" and "5554".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw Failure("--listen " + text + ": give ADDR:PORT, as 127.0.0.1:5554");
    address.host = text.substr(0, colon);
    address.port = text.substr(colon + 1);
    // inet_pton and getaddrinfo take an IPv6 address without its brackets.
    if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    // std::stoul throws on empty text and on a number too large for it, so both are ruled out
    // before it runs. "99999" passes here and falls to the 65535 check.
    const bool digits = !address.port.empty() && address.port.size() <= 5 &&
                        address.port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(address.port) > 65535)
        throw Failure("--listen " + text + ": the port is a number, 0 to 65535");
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, address.host.c_str(), &v4) == 1)
        address.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    else if (inet_pton(AF_INET6, address.host.c_str(), &v6) == 1)
        address.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    else
        throw Failure("--listen " + text + ": " + address.host +
                      " is no numeric address (127.0.0.1, ::1, 0.0.0.0)");
    return address;
}

Listener::Listener(const ListenAddress &address)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    int status = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (status != 0)
        throw Failure("cannot listen at " + address.host + ":" + address.port + ": " +
                      gai_strerror(status));
    std::unique_ptr<addrinfo, AddrinfoFree> list(found);
    // Refused clients are answered between two accepts: one that was
    // waiting may be gone by the accept that follows.
    fd_.reset(socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     found->ai_protocol));
    if (!fd_)
        throw Failure(with_errno("cannot make a socket"));
    // A server started again at once finds its port still held by the
    // last one's connections in TIME_WAIT.
    int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd_.get(), found->ai_addr, found->ai_addrlen) != 0 || listen(fd_.get(), 4) != 0)
        throw Failure(with_errno("cannot listen at " + numeric(found->ai_addr, found->ai_addrlen)));
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&bound), &length);
    where_ = numeric(reinterpret_cast<sockaddr *>(&bound), length);
}

std::optional<Listener::Client> Listener::accept()
{
    for (;;) {
        Client client;
        socklen_t length = sizeof(client.peer_address);
        client.fd.reset(accept4(fd_.get(), reinterpret_cast<sockaddr *>(&client.peer_address),
                                &length, SOCK_CLOEXEC));
        if (client.fd) {
            client.peer = numeric(reinterpret_cast<sockaddr *>(&client.peer_address), length);
            socklen_t own = sizeof(client.local_address);
            getsockname(client.fd.get(), reinterpret_cast<sockaddr *>(&client.local_address), &own);
            return client;
        }
        // A client that gave up before it was taken is no failure of the
        // server's.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        throw Failure(with_errno("cannot take a client at " + where_));
    }
}

TcpConnection::TcpConnection(int fd, std::chrono::seconds patience)
    : fd_(fd), patience_(patience), deadline_(std::chrono::steady_clock::now() + patience)
{
    timeval wait{};
    wait.tv_sec = patience.count();
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    // Responses are small and each is waited for.
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void TcpConnection::pace(Pace pace)
{
    pace_ = pace;
    deadline_ = std::chrono::steady_clock::now() + patience_;
}

size_t TcpConnection::receive(void *buffer, size_t length)
{
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline =
        pace_ == Pace::kWhole ? deadline_ : steady_clock::now() + patience_;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            throw ClientGone(pace_ == Pace::kWhole ? "the client sent no whole command in " +
                                                         std::to_string(patience_.count()) + " s"
                                                   : "the client sent nothing for " +
                                                         std::to_string(patience_.count()) + " s");
        // What has arrived is taken at once: a download's bytes mostly
        // have, and are then had in one system call rather than two.
        ssize_t got = recv(fd_, buffer, length, MSG_DONTWAIT);
        if (got > 0)
            return static_cast<size_t>(got);
        if (got == 0)
            throw ClientGone("the client closed the connection", true);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            throw ClientGone(with_errno("the connection failed"));
        if (errno != EINTR) {
            pollfd readable{fd_, POLLIN, 0};
            poll(&readable, 1, static_cast<int>(left.count()));
        }
    }
}

void TcpConnection::send(const void *bytes, size_t length)
{
    const auto *at = static_cast<const unsigned char *>(bytes);
    while (length > 0) {
        // A client gone would raise SIGPIPE, which would end the server.
        ssize_t sent = ::send(fd_, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw ClientGone("the client took nothing for " + std::to_string(patience_.count()) +
                             " s");
        if (sent <= 0)
            throw ClientGone(with_errno("the connection failed"));
        at += sent;
        length -= static_cast<size_t>(sent);
    }
}

void TcpConnection::send_file(int fd, uint64_t length)
{
    // sendfile reads from this offset and advances it itself, leaving the file's own position
    // alone; that is why the loop never adds `sent`.
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < length) {
        // At most 1 GiB a call, so the count fits size_t even at 32 bits; 3 GiB takes at least
        // three rounds.
        size_t step = static_cast<size_t>(
            std::min<uint64_t>(length - static_cast<uint64_t>(offset), 1U << 30));
        ssize_t sent = sendfile(fd_, fd, &offset, step);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EAGAIN))
            throw ClientGone(with_errno("the connection failed"));
        // Other errors are put down to the file, and so are a Failure rather than a ClientGone.
        if (sent < 0)
            throw Failure(with_errno("cannot send what is held"));
        // At the file's end the offset stops moving, so without this throw the loop would never
        // finish.
        if (sent == 0)
            throw Failure("what is held ended before its " + std::to_string(length) + " bytes");
    }
}

bool hung_up(int fd)
{
    // A timeout of 0 makes poll return at once. POLLRDHUP has to be asked for, while POLLHUP and
    // POLLERR are reported regardless; a client that closes only its sending side counts as hung
    // up too.
    pollfd watched{fd, POLLRDHUP, 0};
    return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace varnel::tool::fastboot
