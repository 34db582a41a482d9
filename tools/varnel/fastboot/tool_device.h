// SPDX-License-Identifier: Apache-2.0
// The device a fastboot client talks to: the partitions of the machine, or
// the images and disks given, worked on by the tool's own commands, each in
// a child process of its own (fastboot/child_work.h), with downloads held
// in memory (fastboot/download_memory.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/invocation.h"
#include "commands/super_changes.h"
#include "commands/super_partition.h"
#include "fastboot/device_facts.h"
#include "fastboot/device_names.h"
#include "fastboot/download_memory.h"
#include "fastboot/session.h"

namespace varnel::tool::fastboot {

// Where a reboot command asks the machine to go.
enum class RebootTarget { kSystem, kBootloader, kRecovery, kFastboot };

class ToolDevice : public Device {
public:
    // `invocation` gives the images and disks, if any; `listener` is the
    // server's socket, which no child holds.
    ToolDevice(const Invocation &invocation, DownloadMemory &memory, int listener);

    // The client served now (-1: none), whose hangup stops the work done
    // for it; `refused`, the sockets of the clients refused meanwhile, which
    // no child holds either. A download the last client left is let go.
    void serve(int client, std::vector<int> refused = {});

    uint32_t download_limit() const override { return memory_.limit(); }
    bool download_room(uint32_t size, std::string *refusal) override;
    bool download_bytes(uint64_t offset, const void *bytes, size_t length,
                        std::string *failure) override;
    void download_ended(bool whole) override;
    std::optional<Held> held() const override;
    Answer handle(const Request &request, Replies &replies) override;

    // The facts afresh, from a child. Throws Failure.
    DeviceFacts facts() const;
    // The reboot a client asked for, once one has.
    std::optional<RebootTarget> reboot_asked() const { return reboot_; }
    // Whether a reboot restarts the machine (--reboot, on its own
    // partitions) rather than ending the server.
    bool restarts() const { return restarts_; }

private:
    Answer answer_to(const Request &request, Replies &replies);
    Answer getvar(const std::string &name, Replies &replies);
    Answer flash(const std::string &name, Replies &replies);
    Answer erase(const std::string &name, Replies &replies);
    Answer set_active(const std::string &slot, Replies &replies);
    Answer reboot(RebootTarget target, Replies &replies);
    Answer flashing(const std::string &words, Replies &replies);
    Answer oem(const std::string &words, Replies &replies);
    Answer stage(const std::string &name, Replies &replies);
    // The logical partitions' commands (fastboot/super_commands.cc), each
    // argument as the client sent it.
    Answer update_super(const std::string &argument, Replies &replies);
    Answer create_logical(const std::string &argument, Replies &replies);
    Answer resize_logical(const std::string &argument, Replies &replies);
    Answer delete_logical(const std::string &name, Replies &replies);
    // `work`, a change of super's metadata, made in a child on super
    // opened as varnel super opens it to write: its notes and summary as
    // INFO, its failure as FAIL.
    using SuperWork = std::function<SuperChange(const SuperPartition &)>;
    Answer change_super(const SuperWork &work, Replies &replies);
    // `work`, a command of the tool's on the partition `name`, run in a
    // child: its lines as INFO (progress as a line at each tenth) but those
    // that hold `unsaid`, its failure as FAIL.
    Answer command(const std::function<int()> &work, const std::string &name, Replies &replies,
                   const std::string &unsaid = "");
    // An invocation of the tool's on the same partitions.
    Invocation on_partitions(CommandId command, const std::string &name) const;
    // The variables getvar answers without asking the partitions.
    std::vector<std::pair<std::string, std::string>> fixed_variables() const;

    const Invocation &invocation_;
    // Found once: what the kernel was booted with stays.
    const DeviceNames names_;
    DownloadMemory &memory_;
    int listener_;
    int client_ = -1;
    // The server's sockets, which every child closes: the listener, the
    // client's and those of the clients refused.
    std::vector<int> servers_own_;
    // A reboot restarts the machine (--reboot, on its own partitions).
    bool restarts_;
    std::optional<RebootTarget> reboot_;
};

}  // namespace varnel::tool::fastboot
