// SPDX-License-Identifier: Apache-2.0
// The fastboot protocol's TCP transport: a socket that takes one client
// at a time, and a client's connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "base/unique_fd.h"
#include "fastboot/session.h"

namespace varnel::tool::fastboot {

// Where a server listens, as --listen gives it: "127.0.0.1:5554",
// "[::1]:5554", "0.0.0.0:5554".
struct ListenAddress {
    std::string host;
    std::string port;
    // Whether only this machine reaches it (127.0.0.0/8, ::1).
    bool loopback = false;
};
// Throws Failure for what is no numeric address and port.
ListenAddress parse_listen_address(const std::string &text);

class Listener {
public:
    // Listens at `address`. Throws Failure (the port taken, say).
    explicit Listener(const ListenAddress &address);
    int fd() const { return fd_.get(); }
    // "127.0.0.1:5554", with the port the kernel chose for port 0.
    const std::string &where() const { return where_; }
    // The next client, where it comes from (as text, and as the kernel
    // gives it) and the server's own end of its connection; nullopt where
    // none is waiting (the socket does not block). Throws Failure.
    struct Client {
        UniqueFd fd;
        std::string peer;
        sockaddr_storage peer_address{};
        sockaddr_storage local_address{};
    };
    std::optional<Client> accept();

private:
    UniqueFd fd_;
    std::string where_;
};

class TcpConnection : public Connection {
public:
    // `patience`: how long the client may take over its handshake or a
    // command, or be silent in a download, or take nothing of what is
    // sent; past it the client is taken for gone, so that the next one is
    // served.
    TcpConnection(int fd, std::chrono::seconds patience);
    void pace(Pace pace) override;
    size_t receive(void *buffer, size_t length) override;
    void send(const void *bytes, size_t length) override;
    void send_file(int fd, uint64_t length) override;

private:
    int fd_;
    std::chrono::seconds patience_;
    Pace pace_ = Pace::kWhole;
    // Where the pace is kWhole: when what is received must all be in.
    std::chrono::steady_clock::time_point deadline_;
};

// Whether the client at `fd` has closed its end, or the connection failed:
// without reading what it may have sent.
bool hung_up(int fd);

}  // namespace varnel::tool::fastboot
