// SPDX-License-Identifier: Apache-2.0
// varnel slots [--json], and slots set-active SLOT [--force]
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "devices/boot_record.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "devices/safety.h"
#include "devices/slot_metadata.h"
#include "failure.h"
#include "output/json.h"
#include "output/table.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr unsigned kKnownVersion = 1;

std::string metadata_at()
{
    return "misc's A/B slot metadata at byte " + std::to_string(kSlotMetadataOffset);
}

std::string untrusted(const SlotMetadata &metadata)
{
    return metadata_at() + " holds " + crc_mismatch(metadata) +
           ": a bootloader would reset the slots";
}

// The count is the metadata's: a bootloader looks at no slot past it, so a
// slot there would be set where nothing boots it.
std::string not_counted(const SlotMetadata &metadata, const std::string &slot)
{
    unsigned count = metadata.slots_shown();
    std::string counted =
        count == 0
            ? "no slots"
            : std::to_string(count) + (count == 1 ? " slot, " : " slots, ") + slot_letters(count);
    return metadata_at() + " counts " + counted + ": there is no slot " + slot;
}

void print_metadata(const SlotMetadata &metadata, bool json)
{
    std::optional<unsigned> active = active_slot(metadata);
    if (json) {
        nlohmann::ordered_json slots = nlohmann::ordered_json::array();
        for (unsigned slot = 0; slot < metadata.slots_shown(); slot++) {
            const SlotState &state = metadata.slots[slot];
            slots.push_back({{"slot", slot_letter(slot)},
                             {"priority", state.priority},
                             {"tries_remaining", state.tries_remaining},
                             {"successful_boot", state.successful_boot},
                             {"verity_corrupted", state.verity_corrupted}});
        }
        print_json({{"slot_suffix", metadata.slot_suffix},
                    {"version", metadata.version},
                    {"slot_count", metadata.slot_count},
                    {"recovery_tries_remaining", metadata.recovery_tries_remaining},
                    {"crc_valid", metadata.crc_matches()},
                    {"active", active ? nlohmann::ordered_json(slot_letter(*active)) : nullptr},
                    {"slots", slots}},
                   2);
        return;
    }
    std::printf("active: %s\nslot suffix: %s\nversion: %u\nrecovery tries: %u\n",
                active ? slot_letter(*active).c_str() : "none (no slot can boot)",
                for_stream(metadata.slot_suffix, stdout).c_str(), metadata.version,
                metadata.recovery_tries_remaining);
    auto yes = [](bool value) { return std::string(value ? "yes" : "no"); };
    std::vector<std::vector<std::string>> rows;
    for (unsigned slot = 0; slot < metadata.slots_shown(); slot++) {
        const SlotState &state = metadata.slots[slot];
        rows.push_back({slot_letter(slot), std::to_string(state.priority),
                        std::to_string(state.tries_remaining), yes(state.successful_boot),
                        yes(state.verity_corrupted)});
    }
    print_table(
        {{"SLOT"}, {"PRIORITY", true}, {"TRIES", true}, {"SUCCESSFUL"}, {"VERITY_CORRUPTED"}},
        rows);
}

}  // namespace

int run_slots(const Invocation &invocation)
{
    const bool setting = invocation.command == CommandId::kSlotsSetActive;
    ImageMode images(invocation.images, invocation.wait);
    images.open(setting ? kMisc : "", setting, setting);
    images.enter({});
    ListedPartition misc = misc_line();
    const UniqueFd owner = images.own(misc.kernel_name, kMisc, setting);
    if (setting)
        check_safe_to_write(kMisc, misc.kernel_name, invocation.force);

    Partition partition = find_partition(kMisc);
    std::string block =
        read_misc_block_for(partition.record, kSlotMetadataOffset + kSlotMetadataSize,
                            "A/B slot metadata at byte 2048");
    std::string bytes = block.substr(kSlotMetadataOffset, kSlotMetadataSize);
    SlotMetadata metadata = read_slot_metadata(bytes);
    if (!metadata.has_magic())
        throw Failure("misc holds no A/B slot metadata at byte " +
                      std::to_string(kSlotMetadataOffset) + " (no magic BACB there)");
    if (!setting) {
        print_metadata(metadata, invocation.json);
        if (!metadata.crc_matches())
            throw Failure(untrusted(metadata));
        return 0;
    }

    // Metadata the tool cannot trust is never given a CRC32 that makes the
    // bootloader trust it.
    if (!metadata.crc_matches())
        throw Failure(untrusted(metadata) + "; varnel does not rewrite it, even with --force");
    if (metadata.version != kKnownVersion)
        throw Failure("misc's A/B slot metadata is of version " + std::to_string(metadata.version) +
                      ": varnel knows version " + std::to_string(kKnownVersion) + " only");
    unsigned slot = static_cast<unsigned>(invocation.slot[0] - 'a');
    if (slot >= metadata.slots_shown())
        throw Failure(not_counted(metadata, invocation.slot));
    set_active_slot(&bytes, slot);
    block.replace(kSlotMetadataOffset, kSlotMetadataSize, bytes);
    write_misc_block(partition.record, block);
    return 0;
}

}  // namespace varnel::tool
