// SPDX-License-Identifier: Apache-2.0
#include "fastboot/tool_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "commands/super_partition.h"
#include "failure.h"
#include "fastboot/child_work.h"
#include "fastboot/tcp_connection.h"
#include "images/fd_input.h"
#include "output/human_size.h"
#include "output/terminal_text.h"
#include "transfer/image_write.h"
#include "varnel.h"

namespace varnel::tool::fastboot {
namespace {

// What the download is called in the write's messages.
constexpr char kDownloadName[] = "the download";

bool starts_with(const std::string &text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Progress lines (--progress=json) as INFO, one at each tenth of a phase:
// a client shows each line it gets on a line of its own.
class ProgressInfo {
public:
    ProgressInfo(Replies &replies, std::string name) : replies_(replies), name_(std::move(name)) {}

    void line(const std::string &text)
    {
        if (text.empty() || text[0] != '{') {
            replies_.info(text);
            return;
        }
        const nlohmann::json progress = nlohmann::json::parse(text, nullptr, false);
        if (!progress.is_object() || !progress.contains("total") || !progress["total"].is_number())
            return;
        const std::string phase = progress.value("phase", "");
        const uint64_t total = progress["total"].get<uint64_t>();
        const uint64_t done = progress.value("done", uint64_t{0});
        if (phase != phase_) {
            phase_ = phase;
            tenth_ = 0;
        }
        const int tenth =
            total == 0 ? 10 : static_cast<int>(std::min<uint64_t>(done, total) * 10 / total);
        if (tenth <= tenth_)
            return;
        tenth_ = tenth;
        const std::string doing = phase == "write"   ? "writing "
                                  : phase == "check" ? "checking the zeros of "
                                  : phase == "read"  ? "reading "
                                                     : phase + " ";
        replies_.info(doing + name_ + ": " + std::to_string(tenth * 10) + "% of " +
                      human_size(total));
    }

private:
    Replies &replies_;
    std::string name_;
    std::string phase_;
    // A phase's start is no news: its first line is at a tenth done.
    int tenth_ = 0;
};

}  // namespace

ToolDevice::ToolDevice(const Invocation &invocation, DownloadMemory &memory, int listener)
    : invocation_(invocation), names_(device_names(invocation)), memory_(memory),
      listener_(listener), servers_own_{listener},
      restarts_(invocation.reboot && invocation.images.empty())
{
}

bool ToolDevice::download_room(uint32_t size, std::string *refusal)
{
    return memory_.room(size, refusal);
}

bool ToolDevice::download_bytes(uint64_t offset, const void *bytes, size_t length,
                                std::string *failure)
{
    return memory_.write(offset, bytes, length, failure);
}

void ToolDevice::download_ended(bool whole) { memory_.filled(whole); }

void ToolDevice::serve(int client, std::vector<int> refused)
{
    // A client's download is its own to flash: one left by a client gone
    // is never the next one's. A partition staged waits for the host's
    // get_staged, which comes as a client of its own.
    if (!memory_.staged())
        memory_.clear();
    client_ = client;
    servers_own_ = std::move(refused);
    servers_own_.push_back(listener_);
    if (client_ >= 0)
        servers_own_.push_back(client_);
}

std::optional<Held> ToolDevice::held() const
{
    std::optional<uint64_t> length = memory_.held();
    if (!length)
        return std::nullopt;
    return Held{memory_.fd(), *length};
}

Invocation ToolDevice::on_partitions(CommandId command, const std::string &name) const
{
    Invocation invocation;
    invocation.command = command;
    invocation.images = invocation_.images;
    invocation.wait = invocation_.wait;
    invocation.name = name;
    return invocation;
}

DeviceFacts ToolDevice::facts() const
{
    const Invocation &invocation = invocation_;
    std::string said;
    ChildOutcome outcome =
        run_in_child([&] { return print_device_facts(invocation); },
                     [&](const std::string &line) { said += line + "\n"; }, -1, servers_own_);
    if (outcome.status != 0) {
        std::fputs(said.c_str(), stderr);
        throw Failure(outcome.failure.empty() ? "the partitions cannot be read" : outcome.failure);
    }
    return parse_device_facts(outcome.output);
}

std::vector<std::pair<std::string, std::string>> ToolDevice::fixed_variables() const
{
    return {{"version", "0.4"},
            {"version-bootloader", std::string("varnel-") + VARNEL_VERSION_STRING},
            {"version-baseband", ""},
            {"product", names_.product},
            {"serialno", names_.serialno},
            {"secure", "no"},
            {"unlocked", "yes"},
            {"is-userspace", "yes"},
            {"max-download-size", hex_number(memory_.limit())},
            {"snapshot-update-status", "none"}};
}

Answer ToolDevice::handle(const Request &request, Replies &replies)
{
    Answer answer = answer_to(request, replies);
    // What changed the partitions, or failed, is the server's to tell its
    // own user too; the questions are not.
    if (request.verb != "getvar" || answer.reply != Reply::kOkay) {
        std::string asked = request.verb;
        if (request.has_argument) {
            asked += request.verb == "oem" || request.verb == "flashing" ? ' ' : ':';
            asked += request.argument;
        }
        // Every byte the client sent is shown, a NUL or a line end too: none
        // hides the rest of a command from the log.
        std::fprintf(stderr, "varnel: %s: %s%s%s\n", escaped(asked).c_str(),
                     answer.reply == Reply::kOkay ? "OKAY" : "FAIL", answer.text.empty() ? "" : " ",
                     escaped(answer.text).c_str());
    }
    return answer;
}

Answer ToolDevice::answer_to(const Request &request, Replies &replies)
{
    const std::string &verb = request.verb;
    const std::string &argument = request.argument;
    try {
        if (verb == "getvar")
            return getvar(argument, replies);
        if (verb == "flash" && !argument.empty())
            return flash(argument, replies);
        if (verb == "erase" && !argument.empty())
            return erase(argument, replies);
        if (verb == "set_active")
            return set_active(argument, replies);
        if (verb == "reboot" && !request.has_argument)
            return reboot(RebootTarget::kSystem, replies);
        if (verb == "reboot-bootloader")
            return reboot(RebootTarget::kBootloader, replies);
        if (verb == "reboot-recovery")
            return reboot(RebootTarget::kRecovery, replies);
        if (verb == "reboot-fastboot")
            return reboot(RebootTarget::kFastboot, replies);
        if (verb == "oem")
            return oem(argument, replies);
        if (verb == "update-super")
            return update_super(argument, replies);
        if (verb == "create-logical-partition")
            return create_logical(argument, replies);
        if (verb == "resize-logical-partition")
            return resize_logical(argument, replies);
        if (verb == "delete-logical-partition")
            return delete_logical(argument, replies);
    } catch (const Failure &failure) {
        return Answer::fail(failure.what());
    }
    if (verb == "boot")
        return Answer::fail("no kernel execution here: flash the image, then reboot");
    if (verb == "continue")
        return Answer::fail("no boot to continue here: fastboot reboot restarts");
    if (verb == "snapshot-update")
        return Answer::fail("no Virtual A/B snapshots on this device");
    if (verb == "format")
        return Answer::fail("the client formats: it makes the file system with its own "
                            "mke2fs, from partition-type and partition-size, and flashes it");
    if (verb == "flashing")
        return flashing(argument, replies);
    return Answer::fail("unknown command " + verb);
}

Answer ToolDevice::getvar(const std::string &name, Replies &replies)
{
    const auto fixed = fixed_variables();
    for (const auto &[variable, value] : fixed) {
        if (variable == name)
            return Answer::okay(value);
    }
    const DeviceFacts known = facts();
    // The partition that holds the logical partitions' metadata, a fresh
    // device's before it holds any: update-super makes it.
    if (name == "super-partition-name" && known.find(std::string("partition-size:") + kSuper))
        return Answer::okay(kSuper);
    if (name == "all") {
        // A line too long for a response is left out rather than cut: a
        // value cut short would be a wrong one.
        auto show = [&](const std::string &variable, const std::string &value) {
            std::string line = variable + ":" + value;
            if (line.size() <= kLongestText)
                replies.packet(response(Reply::kInfo, line));
        };
        for (const auto &[variable, value] : fixed)
            show(variable, value);
        for (const auto &[variable, value] : known.variables)
            show(variable, value);
        return Answer::okay();
    }
    if (std::optional<std::string> value = known.find(name))
        return Answer::okay(*value);
    for (std::string_view prefix :
         {"partition-size:", "partition-type:", "is-logical:", "has-slot:"}) {
        if (!starts_with(name, prefix))
            continue;
        const std::string partition = name.substr(prefix.size());
        // The client takes a FAIL of is-logical as no: the metadata that
        // could not be read is said, for its user to see.
        if (!known.logical_trouble.empty())
            return Answer::fail("no partition named " + partition +
                                " among the physical partitions, and the logical partitions in "
                                "super are not known: " +
                                known.logical_trouble);
        return Answer::fail("no partition named " + partition);
    }
    if (name == "current-slot" || name == "slot-count" || starts_with(name, "slot-")) {
        if (known.slot_metadata == SlotMetadataState::kSound)
            return Answer::fail("no such slot");
        return Answer::fail(known.slot_metadata == SlotMetadataState::kDamaged
                                ? "misc's A/B slot metadata is damaged (its CRC32)"
                                : "no A/B slot metadata in misc");
    }
    if (name == "super-partition-name")
        return Answer::fail(std::string("no partition named ") + kSuper +
                            " to hold logical partitions");
    return Answer::fail("unknown variable " + name);
}

Answer ToolDevice::command(const std::function<int()> &work, const std::string &name,
                           Replies &replies, const std::string &unsaid)
{
    ProgressInfo progress(replies, name);
    auto line = [&](const std::string &text) {
        if (unsaid.empty() || text.find(unsaid) == std::string::npos)
            progress.line(text);
    };
    ChildOutcome outcome = run_in_child(work, line, client_, servers_own_);
    // Stopped for a client that went: the work's last words are the
    // server's to tell, not the client's.
    if (outcome.stopped || hung_up(client_)) {
        std::fprintf(stderr, "varnel: the client went away during the work on %s: %s\n",
                     escaped(name).c_str(),
                     outcome.failure.empty() ? "it was done" : escaped(outcome.failure).c_str());
        // Said above: the client hung up.
        throw ClientGone("the client went away", true);
    }
    if (outcome.status != 0)
        return Answer::fail(outcome.failure.empty()
                                ? "ended with status " + std::to_string(outcome.status)
                                : outcome.failure);
    return Answer::okay();
}

Answer ToolDevice::flash(const std::string &name, Replies &replies)
{
    // A partition staged for the host is no image sent to be written.
    if (!memory_.held() || memory_.staged())
        return Answer::fail("nothing downloaded to flash: the client sends the image first");
    Invocation invocation = on_partitions(CommandId::kWrite, name);
    invocation.progress_json = true;
    const int fd = memory_.fd();
    Answer answer = command(
        [&] {
            return write_image(invocation, [&] {
                ImageToWrite image;
                UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
                if (!own)
                    throw Failure(with_errno("cannot read the download"));
                image.source = open_received(FdInput::adopt(std::move(own), kDownloadName));
                image.name = kDownloadName;
                return image;
            });
        },
        name, replies);
    // A flash takes the download once: the next flash needs the next.
    memory_.clear();
    return answer;
}

Answer ToolDevice::erase(const std::string &name, Replies &replies)
{
    Invocation invocation = on_partitions(CommandId::kErase, name);
    // The client has no other way to write slot metadata: without it, it
    // can no longer tell the current slot, nor flash one.
    invocation.keep_slot_metadata = true;
    return command([&] { return run_erase(invocation); }, name, replies);
}

Answer ToolDevice::set_active(const std::string &slot, Replies &replies)
{
    // The client sends the letter; "_b" is how a suffix reads.
    std::string letter = !slot.empty() && slot[0] == '_' ? slot.substr(1) : slot;
    if (letter.size() != 1 || letter[0] < 'a' || letter[0] > 'd')
        return Answer::fail("set_active takes a slot's letter, a to d");
    Invocation invocation = on_partitions(CommandId::kSlotsSetActive, "");
    invocation.slot = letter;
    return command([&] { return run_slots(invocation); }, "misc", replies);
}

Answer ToolDevice::reboot(RebootTarget target, Replies &replies)
{
    const char *recorded = target == RebootTarget::kBootloader ? "bootonce-bootloader"
                           : target == RebootTarget::kRecovery ? "boot-recovery"
                           : target == RebootTarget::kFastboot ? "boot-fastboot"
                                                               : nullptr;
    // The system boots where no command is left for the next boot: one the
    // bootloader or the recovery would act on (a boot-fastboot recorded
    // before, which would bring the machine back here) is cleared, as a
    // recovery clears it when done. Where the partitions cannot be read,
    // the reboot to the system goes all the same: it is the way out of a
    // device the server can no longer serve.
    DeviceFacts known;
    try {
        known = facts();
    } catch (const Failure &failure) {
        if (recorded)
            throw;
        replies.info(std::string("no boot command cleared: ") + failure.what());
    }
    if (recorded || !known.boot_command.empty()) {
        if (!recorded)
            replies.info("clearing the boot command '" + known.boot_command +
                         "' in misc, for the system to boot");
        Invocation invocation = on_partitions(CommandId::kBootmsgSet, "");
        invocation.boot_fields = {{"command", recorded ? recorded : ""}};
        invocation.layout = known.boot_layout();
        invocation.layout_given = true;
        Answer answer = command([&] { return run_bootmsg_set(invocation); }, "misc", replies);
        if (answer.reply != Reply::kOkay)
            return answer;
    }
    reboot_ = target;
    Answer answer = Answer::okay();
    // The server is the userspace fastboot the client asks for, and the
    // client waits until it finds it again: the server serves on, the
    // command recorded for the machine's next boot, unless the machine is
    // to restart now.
    answer.end_server = target != RebootTarget::kFastboot || restarts_;
    if (!answer.end_server)
        replies.info("recorded for the next boot; served on here, as fastbootd");
    return answer;
}

Answer ToolDevice::flashing(const std::string &words, Replies &replies)
{
    // What the bootloader's lock would keep from being written, varnel
    // writes as root may: the device is unlocked, as getvar unlocked says,
    // and stays so.
    if (words == "unlock" || words == "unlock_critical") {
        replies.info("unlocked already: every partition is written as it is, and no lock is kept");
        return Answer::okay();
    }
    if (words == "lock" || words == "lock_critical")
        return Answer::fail("no lock here: varnel writes every partition root may write, and "
                            "the bootloader's lock is the bootloader's to keep");
    if (words == "get_unlock_ability") {
        // The client shows the line as the answer.
        replies.info("get_unlock_ability: 1");
        return Answer::okay();
    }
    return Answer::fail("unknown flashing command: varnel knows flashing unlock, lock and "
                        "get_unlock_ability");
}

Answer ToolDevice::oem(const std::string &words, Replies &replies)
{
    if (starts_with(words, "stage ") && words.size() > 6)
        return stage(words.substr(6), replies);
    return Answer::fail("unknown oem command: varnel knows oem stage NAME");
}

Answer ToolDevice::stage(const std::string &name, Replies &replies)
{
    const DeviceFacts known = facts();
    std::optional<std::string> size_text = known.find("partition-size:" + name);
    if (!size_text)
        return Answer::fail("no partition named " + name);
    const uint64_t size = std::strtoull(size_text->c_str(), nullptr, 16);
    if (size > memory_.limit())
        return Answer::fail(name + " holds " + human_size(size) +
                            ", more than the download limit " + human_size(memory_.limit()) +
                            " (--download-limit)");
    // The read writes the memory through a descriptor of its own, from its
    // start: what was held goes first, and its pages with it.
    memory_.release();
    Invocation invocation = on_partitions(CommandId::kRead, name);
    invocation.destination = "/proc/self/fd/" + std::to_string(memory_.fd());
    // The read's own summary names the memory by a path of the child's;
    // the line after it tells what was staged.
    Answer answer =
        command([&] { return run_read(invocation); }, name, replies, invocation.destination);
    if (answer.reply != Reply::kOkay) {
        memory_.clear();
        return answer;
    }
    memory_.written_through_fd();
    if (memory_.held() != size) {
        memory_.clear();
        return Answer::fail("the read of " + name + " held other than its " + human_size(size));
    }
    replies.info("staged " + name + ", " + human_size(size) +
                 ": fastboot get_staged FILE takes it");
    return Answer::okay();
}

}  // namespace varnel::tool::fastboot
