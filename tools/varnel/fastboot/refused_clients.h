// SPDX-License-Identifier: Apache-2.0
// The clients refused, answered while the server waits for the next one,
// so that none of them holds a server that serves one client at a time:
// whatever a refused client sends, or does not send, the next client is
// taken as soon as it comes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace varnel::tool::fastboot {

class RefusedClients {
public:
    // `patience`: how long a refused client is answered, from the moment it
    // is taken.
    explicit RefusedClients(std::chrono::seconds patience) : patience_(patience) {}

    // The client at `fd`, refused for `reason`: its handshake answered and
    // each of its commands FAIL with the reason (Debian's client, finding
    // the connection closed after a first command that may fail, such as a
    // getvar, reads it again and again until it is killed), until it
    // leaves, the patience since it was taken is over, or it sends what is
    // no fastboot or takes no answer. Where too many wait, the one refused
    // first is let go.
    void add(UniqueFd fd, std::string reason);
    // Answers the refused clients until a client is waiting at `listener`.
    // Throws Failure where the wait fails.
    void answer_until_next(int listener);
    // Their sockets, as they are now.
    std::vector<int> fds() const;

private:
    struct Client {
        UniqueFd fd;
        std::string reason;
        std::chrono::steady_clock::time_point deadline;
        std::string got;  // of the handshake, or of the command under way
        bool greeted = false;
    };
    // Takes what `client` has sent and answers it; false once it is done
    // with: gone, speaking no fastboot, or taking no answer.
    static bool step(Client &client);

    std::chrono::seconds patience_;
    std::vector<Client> clients_;
};

}  // namespace varnel::tool::fastboot
