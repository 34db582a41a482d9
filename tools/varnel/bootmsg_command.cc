// varnel bootmsg get|set|clear: the boot message record in "misc".
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands.h"
#include "failure.h"
#include "files.h"
#include "image_mode.h"
#include "partition_table.h"
#include "varnel.h"

namespace varnel::tool {
namespace {

constexpr char kMisc[] = "misc";
constexpr size_t kRecord = VARNEL_BOOT_MESSAGE_SIZE;

// The record begins with the command as text; an erased record (its first
// byte 0xFF, as flash reads after an erase) holds none, as the library
// logs it.
bool erased(const std::string &record) { return static_cast<unsigned char>(record[0]) == 0xFF; }

std::string command_of(const std::string &record)
{
    if (erased(record))
        return "";
    return record.substr(0, strnlen(record.data(), record.size()));
}

// The library reports only a missing "misc" in its log: looking first gives
// the reason on the tool's line.
void require_misc() { find_partition(kMisc); }

std::string read_record()
{
    std::string record(kRecord, '\0');
    if (get_bootloader_message(record.data()) != 0)
        throw Failure(with_errno("cannot read the boot message from misc"));
    return record;
}

}  // namespace

int run_bootmsg_get(const Invocation &invocation)
{
    ImageMode images(invocation.images);
    images.open("", false);
    std::optional<LaterFile> raw;
    if (invocation.raw_file)
        raw.emplace(*invocation.raw_file);
    images.enter({});
    require_misc();
    std::string record = read_record();
    if (raw)
        raw->write(record);

    std::string command = command_of(record);
    if (invocation.json) {
        nlohmann::ordered_json out = {{"command", command}, {"erased", erased(record)}};
        // The record's bytes need not be UTF-8; such bytes are shown
        // replaced.
        std::printf(
            "%s\n",
            out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
        std::fwrite(command.data(), 1, command.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}

int run_bootmsg_set(const Invocation &invocation)
{
    // Everything the record is made from is read before anything is
    // written.
    std::string record(kRecord, '\0');
    if (invocation.raw_file) {
        record = read_small_file(*invocation.raw_file, kRecord);
        if (record.size() != kRecord) {
            std::string size = record.size() > kRecord ? "more than " + std::to_string(kRecord)
                                                       : std::to_string(record.size());
            throw Failure(*invocation.raw_file + " is " + size +
                          " bytes; a boot message record is exactly " + std::to_string(kRecord));
        }
    }
    ImageMode images(invocation.images);
    images.open(kMisc, true);
    images.enter({});
    require_misc();

    if (invocation.boot_command) {
        record = read_record();
        std::string old_command = command_of(record);
        std::memset(record.data(), 0, old_command.size());
        const std::string &command = *invocation.boot_command;
        std::memcpy(record.data(), command.c_str(), command.size() + 1);
    }
    if (set_bootloader_message(record.data()) != 0)
        throw Failure(with_errno("cannot write the boot message to misc"));
    return 0;
}

}  // namespace varnel::tool
