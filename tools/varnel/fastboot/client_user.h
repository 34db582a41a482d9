// SPDX-License-Identifier: Apache-2.0
// Who a client on this machine is. TCP says nothing of the user at the
// other end, but a connection over the loopback has both ends in this
// kernel, which lists the user that owns each socket (/proc/net/tcp): a
// server that writes every partition serves only its own user and root,
// never any other user of the machine, which would otherwise get root's
// power over the disks from a port anyone may connect to.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fastboot/session.h"

namespace varnel::tool::fastboot {

// Why the client connected from `peer` to `local` (the server's end) is not
// to be served, or "" where it is: a client from another machine is
// served (listening there is the user's choice, warned of); one from this
// machine when the user that owns its socket is root or the server's own.
std::string refusal_of_client(const sockaddr_storage &peer, const sockaddr_storage &local);

// The device a refused client talks to: every command answered FAIL with
// the reason, nothing downloaded.
class RefusingDevice : public Device {
public:
    explicit RefusingDevice(std::string reason) : reason_(std::move(reason)) {}
    // Any size is taken to the refusal, which says why.
    uint32_t download_limit() const override { return UINT32_MAX; }
    unsigned char *download_room(uint32_t, std::string *refusal) override;
    void download_ended(bool) override {}
    std::optional<Held> held() const override { return std::nullopt; }
    Answer handle(const Request &, Replies &) override { return Answer::fail(reason_); }

private:
    std::string reason_;
};

}  // namespace varnel::tool::fastboot
