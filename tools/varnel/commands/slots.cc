// SPDX-License-Identifier: Apache-2.0
// varnel slots [--json], slots set-active SLOT [--force], and slots init
// [--slots N] [--force]
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/boot_message.h"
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

// Shows, edits or replaces the A/B slot metadata in the first I/O block of misc. Both commands go
// through MiscSlots, which owns the partition, reads the block once and puts changed bytes back
// into it. New metadata is made in full as a string before it is written, and the summary is
// parsed from that same string, not read back from misc. Setting a slot active goes on only if the
// magic, CRC32, version and slot number all pass, in that order.
std::string metadata_at()
{
    return "misc's A/B slot metadata at byte " + std::to_string(kSlotMetadataOffset);
}

// Used twice: as the failure that follows a listing, and as the start of set-active's refusal,
// which adds its own ending.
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
    // A count of 0 has no letters to list and gets words of its own; 1 gives "1 slot, " and 2
    // gives "2 slots, ", each with the letters after it.
    std::string counted =
        count == 0
            ? "no slots"
            : std::to_string(count) + (count == 1 ? " slot, " : " slots, ") + slot_letters(count);
    return metadata_at() + " counts " + counted + ": there is no slot " + slot;
}

void print_metadata(const SlotMetadata &metadata, bool json)
{
    // Empty where no slot can boot, which JSON shows as null and the text output puts in words.
    std::optional<unsigned> active = active_slot(metadata);
    if (json) {
        nlohmann::ordered_json slots = nlohmann::ordered_json::array();
        // Bounded by slots_shown(), as the table below is; slot_count is reported separately, as
        // the metadata has it.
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
    // The bootloader writes the suffix of the slot it boots: it can lag
    // behind the active slot, until the next boot.
    std::string suffix = metadata.slot_suffix.empty()
                             ? "none yet (the bootloader sets it to the slot it boots)"
                             : for_stream(metadata.slot_suffix, stdout) +
                                   " (the slot the bootloader last booted; it sets it anew at "
                                   "each boot)";
    std::printf("active: %s\nslot suffix: %s\nversion: %u\nrecovery tries: %u\n",
                active ? slot_letter(*active).c_str() : "none (no slot can boot)", suffix.c_str(),
                metadata.version, metadata.recovery_tries_remaining);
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

// "priority 15, 7 tries"
std::string standing(const SlotState &state)
{
    return "priority " + std::to_string(state.priority) + ", " +
           std::to_string(state.tries_remaining) + (state.tries_remaining == 1 ? " try" : " tries");
}

// The summaries' last words: a new active slot leaves the suffix as it
// was, which a reader of 'varnel slots' could take for the slot to boot.
std::string suffix_note(const SlotMetadata &metadata)
{
    // An empty suffix needs a sentence of its own, as there is no last booted slot to name.
    if (metadata.slot_suffix.empty())
        return "the slot suffix stays empty until the bootloader boots";
    return "the slot suffix stays " + escaped(metadata.slot_suffix) +
           ", the slot last booted, until the bootloader boots again";
}

// "the bootloader tries a first at the next boot (priority 15, 7 tries)"
std::string first_tried(const SlotMetadata &metadata)
{
    // Callers pass the metadata parsed from the bytes just written, so this speaks of the state
    // after the change.
    std::optional<unsigned> next = active_slot(metadata);
    if (!next)
        return "no slot can boot";
    return "the bootloader tries " + slot_letter(*next) + " first at the next boot (" +
           standing(metadata.slots[*next]) + ")";
}

// The first I/O block of "misc", read for the slot metadata in it, with the
// checks a write needs when `writing`.
struct MiscSlots {
    // Declared before owner and so destroyed after it: what owner holds is let go while images
    // still stands.
    ImageMode images;
    HeldLocks owner;
    Partition partition;
    // The whole block as it was read, with the bytes around the metadata, which write() puts back
    // unchanged.
    std::string block;

    MiscSlots(const Invocation &invocation, bool writing)
        : images(invocation.images, invocation.wait)
    {
        // Only a write names misc here; a listing passes an empty name and leaves both flags
        // false.
        images.open(writing ? kMisc : "", writing, writing);
        images.enter({});
        // The order matters: misc is owned first, a write is then checked, and only then is the
        // block read. write() puts that whole block back, so anything changed in misc between an
        // earlier read and own() would be undone.
        ListedPartition misc = misc_line();
        owner = images.own(misc.kernel_name, kMisc, writing);
        if (writing)
            check_safe_to_write(kMisc, misc.kernel_name, invocation.force);
        partition = find_partition(kMisc);
        // The length asked for reaches to the metadata's last byte, which bytes() and write() rely
        // on when they cut into the block.
        block = read_misc_block_for(partition.record, kSlotMetadataOffset + kSlotMetadataSize,
                                    "A/B slot metadata at byte 2048");
    }
    std::string bytes() const { return block.substr(kSlotMetadataOffset, kSlotMetadataSize); }
    void write(const std::string &bytes)
    {
        // The new bytes must be exactly kSlotMetadataSize long: any other length would resize the
        // block and shift what follows the metadata.
        block.replace(kSlotMetadataOffset, kSlotMetadataSize, bytes);
        write_misc_block(partition.record, block);
    }
};

}  // namespace

int run_slots(const Invocation &invocation)
{
    const bool setting = invocation.command == CommandId::kSlotsSetActive;
    // A listing opens misc without the checks for a write, so it also works where a write would be
    // refused.
    MiscSlots misc(invocation, setting);
    std::string bytes = misc.bytes();
    SlotMetadata metadata = read_slot_metadata(bytes);
    if (!metadata.has_magic())
        throw Failure("misc holds no A/B slot metadata at byte " +
                      std::to_string(kSlotMetadataOffset) + " (no magic BACB there)");
    if (!setting) {
        print_metadata(metadata, invocation.json);
        // Checked after printing, so that metadata with a wrong CRC32 is still shown, though the
        // command fails.
        if (!metadata.crc_matches())
            throw Failure(untrusted(metadata));
        return 0;
    }

    // Metadata the tool cannot trust is never given a CRC32 that makes the
    // bootloader trust it.
    if (!metadata.crc_matches())
        throw Failure(untrusted(metadata) + "; varnel does not rewrite it, even with --force");
    // Only setting is refused for another version; a listing has returned by now and shows the
    // version it found.
    if (metadata.version != kSlotMetadataVersion)
        throw Failure("misc's A/B slot metadata is of version " + std::to_string(metadata.version) +
                      ": varnel knows version " + std::to_string(kSlotMetadataVersion) + " only");
    // "a" gives 0 and "b" gives 1. A character below 'a' gives a negative number, which as
    // unsigned becomes a huge one and is refused by the check that follows.
    unsigned slot = static_cast<unsigned>(invocation.slot[0] - 'a');
    if (slot >= metadata.slots_shown())
        throw Failure(not_counted(metadata, invocation.slot));
    set_active_slot(&bytes, slot);
    misc.write(bytes);
    // set_active_slot changed the string, not the metadata parsed before it, so the summary needs
    // a new parse.
    SlotMetadata now = read_slot_metadata(bytes);
    std::fprintf(stderr, "slot %s set active in misc: %s; %s\n", invocation.slot.c_str(),
                 first_tried(now).c_str(), suffix_note(now).c_str());
    return 0;
}

int run_slots_init(const Invocation &invocation)
{
    MiscSlots misc(invocation, true);
    // Parsed before the write, as the summary still has to say what was there.
    SlotMetadata before = read_slot_metadata(misc.bytes());
    // What is not the bootloader's, or what it would reset anyway, holds no
    // state to lose.
    if (before.valid() && !invocation.force)
        throw Failure("misc already holds sound " + describe_slot_metadata(before) +
                      ": slots init writes over it only with --force");
    // Three cases come this far: no magic; a magic but metadata that is not valid, written over
    // without --force; and valid metadata, which only --force lets through and the summary marks
    // as such.
    std::string over = !before.has_magic() ? "where there was none (no magic BACB)"
                                           : "over " + describe_slot_metadata(before);
    if (before.valid())
        over += " (--force)";

    // Two slots, a and b, unless --slots says otherwise.
    const unsigned count = invocation.slot_count.value_or(2);
    const std::string bytes = fresh_slot_metadata(count);
    misc.write(bytes);
    SlotMetadata now = read_slot_metadata(bytes);
    std::string line = "wrote fresh A/B slot metadata of " + std::to_string(count) +
                       (count == 1 ? " slot" : " slots") + " at byte " +
                       std::to_string(kSlotMetadataOffset) + " of misc, " + over + ": " +
                       first_tried(now);
    // The others in the order a bootloader falls back to them.
    std::vector<unsigned> others;
    for (unsigned slot = 0; slot < now.slots_shown(); slot++) {
        // An empty optional equals no number, so if no slot could boot, all of them would be
        // listed here.
        if (slot != active_slot(now))
            others.push_back(slot);
    }
    // Highest priority first. The sort is stable, so equal priorities stay in letter order: with b
    // at 14 and c at 14, b is named before c.
    std::stable_sort(others.begin(), others.end(), [&](unsigned x, unsigned y) {
        return now.slots[x].priority > now.slots[y].priority;
    });
    for (unsigned slot : others)
        line += ", then " + slot_letter(slot) + " (" + standing(now.slots[slot]) + ")";
    std::fprintf(stderr, "%s; %s\n", line.c_str(), suffix_note(now).c_str());
    return 0;
}

}  // namespace varnel::tool
