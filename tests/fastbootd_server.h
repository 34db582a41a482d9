// SPDX-License-Identifier: Apache-2.0
// What the tests of varnel fastbootd share: ports of the loopback address
// that no other program holds, the server started at one and Debian's
// fastboot client sent to it, and the INFO lines the client shows.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool_support.h"

namespace vt {

sockaddr_in loopback(uint16_t port);

// A socket listening at a port below the ephemeral range (a client that
// finds nothing listening at an ephemeral port can end up connected to
// itself), at `*port`; none, with a test failure, where none is free.
varnel::UniqueFd listening(uint16_t *port);

class Server {
public:
    // varnel `globals` fastbootd `options`, at a port of the range, once it
    // says it is ready.
    explicit Server(const std::vector<std::string> &globals, const std::string &limit = "1M",
                    const std::vector<std::string> &options = {});

    bool ready() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // "tcp:127.0.0.1:PORT", as the client's -s takes it.
    std::string address() const;
    // Whether the server has said `text` on standard error, waiting a
    // generous while for it.
    bool says(const std::string &text) { return tool_ && tool_->shows(text); }
    // The server's end, for one that a reboot ends.
    ToolRun wait() { return tool_ ? tool_->wait() : ToolRun(); }
    // The server's process, to change its limits from outside.
    pid_t pid() const { return tool_ ? tool_->pid() : -1; }

    // `timeout 60 fastboot -s tcp:...` with `args`: its status, and what it
    // said (all of it on standard error).
    ProgramRun fastboot(const std::vector<std::string> &args) const;
    // The value getvar gives for `name`, "" where it fails.
    std::string getvar(const std::string &name) const;

private:
    std::unique_ptr<WatchedTool> tool_;
    uint16_t port_ = 0;
};

#define ASSERT_READY(server) ASSERT_TRUE((server).ready()) << "no fastboot server"

// Where two contents first differ, for a failed expectation; "" where they
// agree.
std::string difference(const std::string &got, const std::string &want);

// What the server said in INFO lines, which the client shows each after
// "(bootloader) ", joined again where the server broke them.
std::string info_text(const std::string &said);

}  // namespace vt
