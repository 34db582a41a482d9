// SPDX-License-Identifier: Apache-2.0
// varnel fastbootd [--listen ADDR:PORT] [--download-limit SIZE] [--patience SECONDS] [--reboot]
#include <linux/reboot.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "failure.h"
#include "fastboot/client_user.h"
#include "fastboot/download_memory.h"
#include "fastboot/refused_clients.h"
#include "fastboot/session.h"
#include "fastboot/tcp_connection.h"
#include "fastboot/tool_device.h"
#include "output/human_size.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

using fastboot::RebootTarget;

// reboot(2) with the argument the kernel passes to the bootloader: the
// target's name, as Android's bootloaders read it; none for the system.
[[noreturn]] void restart(RebootTarget target)
{
    const char *argument = target == RebootTarget::kBootloader ? "bootloader"
                           : target == RebootTarget::kRecovery ? "recovery"
                           : target == RebootTarget::kFastboot ? "fastboot"
                                                               : nullptr;
    sync();
    if (argument)
        syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART2,
                argument);
    else
        reboot(RB_AUTOBOOT);
    throw Failure(with_errno("cannot restart the machine"));
}

}  // namespace

int run_fastbootd(const Invocation &invocation)
{
    const fastboot::ListenAddress address = fastboot::parse_listen_address(invocation.listen);
    // A client that goes away is found by the writes that fail, not by a
    // signal that would end the server; so is a download the memory cannot
    // hold under a file size limit (ulimit -f), which is then refused.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    const uint32_t limit = invocation.download_limit
                               ? static_cast<uint32_t>(*invocation.download_limit)
                               : fastboot::default_download_limit();
    fastboot::DownloadMemory memory(limit);
    fastboot::Listener listener(address);
    fastboot::ToolDevice device(invocation, memory, listener.fd());
    // The partitions are read once before any client comes, so that what
    // cannot be read (an image that is not there) ends the server at once.
    device.facts();
    const bool on_machine = invocation.images.empty();
    if (!address.loopback)
        std::fprintf(stderr,
                     "varnel: warning: listening at %s: anyone who can reach it can write every "
                     "partition %s\n",
                     listener.where().c_str(), on_machine ? "of this machine" : "given");
    std::fprintf(stderr, "varnel: fastboot server at %s for %s, downloads of up to %s\n",
                 listener.where().c_str(),
                 on_machine ? "the machine's partitions" : "the partitions given",
                 human_size(limit).c_str());
    fastboot::RefusedClients refused(invocation.patience);
    for (;;) {
        refused.answer_until_next(listener.fd());
        std::optional<fastboot::Listener::Client> client = listener.accept();
        if (!client)
            continue;
        const std::string &peer = client->peer;
        // The kernel is asked whose the client is at once: it lists a
        // socket only while its connection lasts.
        std::string refusal =
            fastboot::refusal_of_client(client->peer_address, client->local_address);
        if (!refusal.empty()) {
            std::fprintf(stderr, "varnel: %s refused: %s\n", peer.c_str(), refusal.c_str());
            refused.add(std::move(client->fd), std::move(refusal));
            continue;
        }
        fastboot::TcpConnection connection(client->fd.get(), invocation.patience);
        device.serve(client->fd.get(), refused.fds());
        fastboot::Session session(connection, device);
        fastboot::Session::End end;
        try {
            end = session.serve();
        } catch (const std::exception &error) {
            // What went wrong went wrong for this client: the next is served.
            std::fprintf(stderr, "varnel: %s: %s\n", peer.c_str(), escaped(error.what()).c_str());
            end = fastboot::Session::End::kClientLeft;
        }
        device.serve(-1);
        client->fd.reset();
        if (end == fastboot::Session::End::kClientLeft && !session.why_let_go().empty())
            std::fprintf(stderr, "varnel: %s was let go: %s\n", peer.c_str(),
                         escaped(session.why_let_go()).c_str());
        if (end == fastboot::Session::End::kRefused)
            std::fprintf(stderr, "varnel: %s spoke no fastboot protocol, and was let go\n",
                         peer.c_str());
        if (end == fastboot::Session::End::kServerEnds)
            break;
    }
    if (device.restarts() && device.reboot_asked())
        restart(*device.reboot_asked());
    std::fprintf(stderr, "varnel: a reboot was asked for: the server ends%s\n",
                 on_machine ? " (--reboot restarts the machine instead)" : "");
    return 0;
}

}  // namespace varnel::tool
