// SPDX-License-Identifier: Apache-2.0
#include "fastbootd_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace vt {
namespace {

// The listen argument, the ready line waited for and the client's address are all built from this
// one form, so they have to change together.
std::string at_port(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Each test is a process of its own, so the process id spreads the tests
// over the range, and a port another program holds is passed over.
uint16_t next_port()
{
    // Kept across calls, so each call moves on by one port. Process id 1000 gives base 37000 %
    // 12000 = 1000, hence ports 21000, 21001 and so on, wrapping from 31999 back to 20000.
    static unsigned tried = 0;
    const unsigned base = (static_cast<unsigned>(getpid()) * 37u) % 12000u;
    return static_cast<uint16_t>(20000u + (base + tried++) % 12000u);
}

}  // namespace

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

varnel::UniqueFd listening(uint16_t *port)
{
    // `*port` is set before each attempt, so after a failure it still holds the last port tried;
    // only the returned descriptor tells success.
    for (int attempt = 0; attempt < 50; attempt++) {
        *port = next_port();
        varnel::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at = loopback(*port);
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&at), sizeof(at)) == 0 &&
            listen(fd.get(), 4) == 0)
            return fd;
    }
    ADD_FAILURE() << "no free port from 20000 to 31999";
    return varnel::UniqueFd();
}

Server::Server(const std::vector<std::string> &globals, const std::string &limit,
               const std::vector<std::string> &options)
{
    // Every return but the one after the ready line leaves `port_` at 0, which is what ready()
    // tests.
    for (int attempt = 0; attempt < 20; attempt++) {
        uint16_t port;
        // Taken and let go at once: a port held by another program is
        // passed over without a server started for it.
        if (!listening(&port))
            return;
        // The globals come before the subcommand and the options after it.
        std::vector<std::string> args = globals;
        args.insert(args.end(),
                    {"fastbootd", "--listen", at_port(port), "--download-limit", limit});
        args.insert(args.end(), options.begin(), options.end());
        tool_ = std::make_unique<WatchedTool>(args);
        if (tool_->shows("varnel: fastboot server at " + at_port(port) + " for ")) {
            port_ = port;
            return;
        }
        // The ready line did not show. "cannot listen" means the port was taken after the probe
        // let it go, so the next port is tried; any other end is a test failure at once.
        ToolRun ended = tool_->wait();
        tool_.reset();
        if (ended.err.find("cannot listen") == std::string::npos) {
            ADD_FAILURE() << "the server did not start: " << describe(ended);
            return;
        }
    }
    ADD_FAILURE() << "the server found no port to listen at";
}

std::string Server::address() const { return "tcp:" + at_port(port_); }

ProgramRun Server::fastboot(const std::vector<std::string> &args) const
{
    std::vector<std::string> argv = {"/usr/bin/timeout", "60", "/usr/bin/fastboot", "-s",
                                     address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

std::string Server::getvar(const std::string &name) const
{
    const std::string said = fastboot({"getvar", name}).err;
    const std::string prefix = name + ": ";
    // Only a line that begins with the prefix counts, so the name appearing further along a line
    // is not taken for the answer.
    for (const std::string &line : lines(said)) {
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    }
    return "";
}

std::string difference(const std::string &got, const std::string &want)
{
    // std::mismatch below reads as many bytes of `want` as `got` has, so the sizes must agree
    // first. "abc" against "abd" then differs first at byte 2.
    if (got.size() != want.size())
        return "holds " + std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    auto at = std::mismatch(got.begin(), got.end(), want.begin());
    if (at.first == got.end())
        return "";
    return "differs first at byte " + std::to_string(at.first - got.begin());
}

std::string info_text(const std::string &said)
{
    std::string text;
    const std::string mark = "(bootloader) ";
    // "(bootloader) a\n(bootloader) b\n" gives "a b"; lines without the mark are dropped.
    for (size_t at = said.find(mark); at != std::string::npos; at = said.find(mark, at)) {
        at += mark.size();
        // On a last line with no newline `end` is npos, and substr stops at the end of the string.
        size_t end = said.find('\n', at);
        if (!text.empty())
            text += ' ';
        text += said.substr(at, end - at);
    }
    return text;
}

}  // namespace vt
