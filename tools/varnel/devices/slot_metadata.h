// SPDX-License-Identifier: Apache-2.0
// The A/B slot metadata that devices with two slots keep at byte 2048 of
// "misc": 32 bytes, sealed by a CRC32 that the bootloader checks, resetting
// the slots (and perhaps booting the other one) when it does not match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::tool {

constexpr uint64_t kSlotMetadataOffset = 2048;
constexpr size_t kSlotMetadataSize = 32;
// "BACB" as the number reads, stored little-endian.
constexpr uint32_t kSlotMetadataMagic = 0x42414342;
constexpr unsigned kMostSlots = 4;
// The version of the layout read here.
constexpr unsigned kSlotMetadataVersion = 1;
// What setting a slot active gives it.
constexpr unsigned kHighestPriority = 15;
constexpr unsigned kDefaultTries = 7;

struct SlotState {
    unsigned priority;         // 0 to 15; 0: not bootable
    unsigned tries_remaining;  // 0 to 7
    bool successful_boot;
    bool verity_corrupted;
};

struct SlotMetadata {
    std::string slot_suffix;  // as stored: up to its NUL, at most 4 bytes
    uint32_t magic;
    unsigned version;
    unsigned slot_count;  // 0 to 7, as stored
    unsigned recovery_tries_remaining;
    SlotState slots[kMostSlots];
    uint32_t stored_crc;
    uint32_t computed_crc;

    bool has_magic() const { return magic == kSlotMetadataMagic; }
    bool crc_matches() const { return stored_crc == computed_crc; }
    // What a bootloader takes for metadata of its own.
    bool valid() const { return has_magic() && crc_matches(); }
    // The slots there are: the count, never more than there is room for.
    unsigned slots_shown() const { return slot_count < kMostSlots ? slot_count : kMostSlots; }
};

// The metadata in `bytes`, kSlotMetadataSize of them.
SlotMetadata read_slot_metadata(std::string_view bytes);

// The slot a bootloader boots: the bootable one (a priority above 0, and a
// successful boot or tries left) of the highest priority, the first of
// equals; none when no slot can boot.
std::optional<unsigned> active_slot(const SlotMetadata &metadata);

// The slot running, as fastbootd's current-slot and the logical
// partitions' metadata take it: the one whose suffix the bootloader wrote
// when it last booted (where that names a slot the metadata counts);
// before its first boot there is none, and the active slot, the one it is
// to boot, stands for it. None when neither is.
std::optional<unsigned> current_slot(const SlotMetadata &metadata);

// "a", "b", ...
std::string slot_letter(unsigned slot);
// The first `count` slots, as messages name them: "a", "a and b",
// "a, b and c".
std::string slot_letters(unsigned count);

// How a CRC32 that does not match reads in messages: "the CRC32
// 0x36687632, where its bytes make 0x36687633".
std::string crc_mismatch(const SlotMetadata &metadata);

// Makes `slot` the one to boot, in `bytes` (the metadata, valid): its
// priority highest, its tries the default and its successful boot cleared,
// so that it boots on trial; every other slot of the highest priority goes
// one below it. Every other bit stays, and the CRC is made anew.
void set_active_slot(std::string *bytes, unsigned slot);

// Fresh metadata of `count` slots (1 to kMostSlots), kSlotMetadataSize
// bytes: slot a of the highest priority and every later slot one below the
// one before, so that a bootloader boots a and, when a has used up its
// tries, falls back to b, then c; every slot with the default tries, not
// yet booted successfully, not verity-corrupted. The magic, the version
// and the count are set, the CRC32 made; every other byte (the suffix, the
// recovery tries, the reserved bytes) is zero.
std::string fresh_slot_metadata(unsigned count);

}  // namespace varnel::tool
