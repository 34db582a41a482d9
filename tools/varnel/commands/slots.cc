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

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

std::string crc_mismatch(const SlotMetadata &metadata)
{
    return "misc's A/B slot metadata at byte " + std::to_string(kSlotMetadataOffset) +
           " holds the CRC32 " + hex(metadata.stored_crc) + ", where its bytes make " +
           hex(metadata.computed_crc) + ": a bootloader would reset the slots";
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
    ImageMode images(invocation.images);
    images.open(setting ? kMisc : "", setting, setting);
    images.enter({});
    ListedPartition misc = misc_line();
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
            throw Failure(crc_mismatch(metadata));
        return 0;
    }

    // Metadata the tool cannot trust is never given a CRC32 that makes the
    // bootloader trust it.
    if (!metadata.crc_matches())
        throw Failure(crc_mismatch(metadata) + "; varnel does not rewrite it, even with --force");
    if (metadata.version != kKnownVersion)
        throw Failure("misc's A/B slot metadata is of version " + std::to_string(metadata.version) +
                      ": varnel knows version " + std::to_string(kKnownVersion) + " only");
    unsigned slot = static_cast<unsigned>(invocation.slot[0] - 'a');
    if (slot >= metadata.slots_shown())
        throw Failure("misc's A/B slot metadata holds " + std::to_string(metadata.slot_count) +
                      " slots: there is no slot " + invocation.slot);
    set_active_slot(&bytes, slot);
    block.replace(kSlotMetadataOffset, kSlotMetadataSize, bytes);
    write_misc_block(partition.record, block);
    return 0;
}

}  // namespace varnel::tool
