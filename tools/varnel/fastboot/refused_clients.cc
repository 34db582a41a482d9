// SPDX-License-Identifier: Apache-2.0
#include "fastboot/refused_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "failure.h"
#include "fastboot/protocol.h"

namespace varnel::tool::fastboot {
namespace {

// Enough for every user's try at once; past it, the client refused first
// is let go, whoever's it is.
constexpr size_t kMostWaiting = 16;

// Whether `bytes` went at once: a client that does not take its answers
// is let go, the rest of them with it.
bool sent_now(int fd, const std::string &bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace

void RefusedClients::add(UniqueFd fd, std::string reason)
{
    if (clients_.size() >= kMostWaiting)
        clients_.erase(clients_.begin());
    Client client;
    client.fd = std::move(fd);
    client.reason = std::move(reason);
    client.deadline = std::chrono::steady_clock::now() + patience_;
    clients_.push_back(std::move(client));
}

bool RefusedClients::step(Client &client)
{
    size_t wanted = kHandshake.size();
    if (client.greeted) {
        wanted = kLengthBytes;
        // A length past the longest command is answered once it is in.
        if (client.got.size() >= kLengthBytes)
            wanted += std::min<uint64_t>(
                load_length(reinterpret_cast<const unsigned char *>(client.got.data())),
                kLongestCommand);
    }
    char buffer[kLengthBytes + kLongestCommand];
    ssize_t got = recv(client.fd.get(), buffer, wanted - client.got.size(), MSG_DONTWAIT);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (got == 0)
        return false;
    client.got.append(buffer, static_cast<size_t>(got));
    if (client.got.size() < wanted)
        return true;
    if (!client.greeted) {
        if (!is_handshake(client.got.data()))
            return false;
        client.greeted = true;
        client.got.clear();
        return sent_now(client.fd.get(), std::string(kHandshake));
    }
    // A command is taken whole before its answer (unless its length says
    // it is none), so that the next starts at its length, and a close finds
    // nothing unread, which would reset the connection and could lose the
    // answer.
    const uint64_t length = load_length(reinterpret_cast<const unsigned char *>(client.got.data()));
    const bool command = length > 0 && length <= kLongestCommand;
    if (client.got.size() == kLengthBytes && command)
        return true;
    std::string answer;
    for (const std::string &response : final_responses(Reply::kFail, client.reason)) {
        unsigned char framing[kLengthBytes];
        store_length(response.size(), framing);
        answer.append(reinterpret_cast<const char *>(framing), sizeof(framing));
        answer += response;
    }
    client.got.clear();
    // Past a length no command has, nothing can be trusted to be one.
    return sent_now(client.fd.get(), answer) && command;
}

std::vector<int> RefusedClients::fds() const
{
    std::vector<int> fds;
    for (const Client &client : clients_)
        fds.push_back(client.fd.get());
    return fds;
}

void RefusedClients::answer_until_next(int listener)
{
    using std::chrono::steady_clock;
    for (;;) {
        const steady_clock::time_point now = steady_clock::now();
        std::erase_if(clients_, [&](const Client &client) { return client.deadline <= now; });
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        steady_clock::time_point first = steady_clock::time_point::max();
        for (const Client &client : clients_) {
            fds.push_back({client.fd.get(), POLLIN, 0});
            first = std::min(first, client.deadline);
        }
        const int timeout =
            clients_.empty()
                ? -1
                : static_cast<int>(
                      std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(with_errno("cannot wait for clients"));
        }
        for (size_t i = 0; i < clients_.size(); i++) {
            if (fds[i + 1].revents != 0 && !step(clients_[i]))
                clients_[i].fd.reset();
        }
        std::erase_if(clients_, [](const Client &client) { return !client.fd; });
        if (fds[0].revents != 0)
            return;
    }
}

}  // namespace varnel::tool::fastboot
