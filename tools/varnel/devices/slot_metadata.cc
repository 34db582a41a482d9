// SPDX-License-Identifier: Apache-2.0
#include "devices/slot_metadata.h"

#include <zlib.h>

#include <cstdio>

namespace varnel::tool {
namespace {

// Where each part lies in the 32 bytes.
constexpr size_t kSuffixAt = 0, kSuffixSize = 4;
constexpr size_t kMagicAt = 4;
constexpr size_t kVersionAt = 8;
constexpr size_t kCountsAt = 9;  // slot count in bits 0-2, recovery tries in bits 3-5
constexpr size_t kSlotsAt = 12, kSlotSize = 2;
constexpr size_t kCrcAt = 28;

// Each slot's two bytes, as a little-endian 16-bit word.
constexpr unsigned kPriorityShift = 0, kPriorityMask = 0xF;
constexpr unsigned kTriesShift = 4, kTriesMask = 0x7;
constexpr unsigned kSuccessfulBit = 1u << 7;
constexpr unsigned kVerityBit = 1u << 8;

// Byte i goes to bit 8 * i, so the result is the same on a machine of either byte order. The step
// through unsigned char keeps a byte of 0x80 or above from being sign-extended over the bytes
// above it.
uint32_t little_endian_32(std::string_view bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Slot 1 lies at bytes 14 and 15, and slot 3, the last there is room for, ends at byte 19. Nothing
// here checks `slot`: callers keep it below kMostSlots.
unsigned slot_word(std::string_view bytes, unsigned slot)
{
    size_t at = kSlotsAt + kSlotSize * slot;
    return static_cast<unsigned char>(bytes[at]) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

void put_slot_word(std::string *bytes, unsigned slot, unsigned word)
{
    size_t at = kSlotsAt + kSlotSize * slot;
    (*bytes)[at] = static_cast<char>(word & 0xFF);
    (*bytes)[at + 1] = static_cast<char>(word >> 8 & 0xFF);
}

unsigned priority_in(unsigned word) { return word >> kPriorityShift & kPriorityMask; }

// `priority` is not masked, so it must be at most 15: 16 would set the lowest bit of the tries.
unsigned with_priority(unsigned word, unsigned priority)
{
    return (word & ~(kPriorityMask << kPriorityShift)) | priority << kPriorityShift;
}

// Covers bytes 0 to 27 and so leaves out the stored CRC itself, which lets the same function both
// check the metadata and seal it.
uint32_t crc_of(std::string_view bytes)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(kCrcAt)));
}

void put_little_endian_32(std::string *bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; i++)
        (*bytes)[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// Has to be the last step of a change: any byte before the CRC altered afterwards makes the
// metadata invalid.
void seal(std::string *bytes) { put_little_endian_32(bytes, kCrcAt, crc_of(*bytes)); }

}  // namespace

SlotMetadata read_slot_metadata(std::string_view bytes)
{
    SlotMetadata metadata{};
    std::string_view suffix = bytes.substr(kSuffixAt, kSuffixSize);
    // Without a NUL, find gives npos and all four bytes are taken; "_a" followed by two NULs gives
    // "_a".
    metadata.slot_suffix = std::string(suffix.substr(0, suffix.find('\0')));
    metadata.magic = little_endian_32(bytes, kMagicAt);
    metadata.version = static_cast<unsigned char>(bytes[kVersionAt]);
    // A byte of 0x3A, for example, holds a slot count of 2 and 7 recovery tries.
    unsigned counts = static_cast<unsigned char>(bytes[kCountsAt]);
    metadata.slot_count = counts & 0x7;
    metadata.recovery_tries_remaining = counts >> 3 & 0x7;
    // All four words are decoded whatever the count says; the functions that choose a slot stop at
    // slots_shown().
    for (unsigned slot = 0; slot < kMostSlots; slot++) {
        unsigned word = slot_word(bytes, slot);
        // A word of 0x9E reads as priority 14, 1 try left, booted successfully, verity not
        // corrupted.
        metadata.slots[slot] = {priority_in(word), word >> kTriesShift & kTriesMask,
                                (word & kSuccessfulBit) != 0, (word & kVerityBit) != 0};
    }
    metadata.stored_crc = little_endian_32(bytes, kCrcAt);
    metadata.computed_crc = crc_of(bytes);
    return metadata;
}

std::optional<unsigned> active_slot(const SlotMetadata &metadata)
{
    std::optional<unsigned> best;
    for (unsigned slot = 0; slot < metadata.slots_shown(); slot++) {
        const SlotState &state = metadata.slots[slot];
        bool bootable = state.priority > 0 && (state.successful_boot || state.tries_remaining > 0);
        if (bootable && (!best || state.priority > metadata.slots[*best].priority))
            best = slot;
    }
    return best;
}

std::string slot_letter(unsigned slot) { return std::string(1, static_cast<char>('a' + slot)); }

std::string slot_letters(unsigned count)
{
    std::string letters;
    for (unsigned slot = 0; slot < count; slot++) {
        if (slot > 0)
            letters += slot + 1 == count ? " and " : ", ";
        letters += slot_letter(slot);
    }
    return letters;
}

std::string crc_mismatch(const SlotMetadata &metadata)
{
    // Both numbers print as exactly eight digits, so the text is 53 characters and its NUL, and
    // fits.
    char text[64];
    std::snprintf(text, sizeof(text), "the CRC32 0x%08x, where its bytes make 0x%08x",
                  metadata.stored_crc, metadata.computed_crc);
    return text;
}

std::optional<unsigned> current_slot(const SlotMetadata &metadata)
{
    const std::string &suffix = metadata.slot_suffix;
    // The size is tested before the characters are read, and the test against 'a' keeps the
    // difference from going negative before its cast. With two slots "_b" gives 1, while "_c"
    // falls through to the active slot.
    if (suffix.size() == 2 && suffix[0] == '_' && suffix[1] >= 'a' &&
        static_cast<unsigned>(suffix[1] - 'a') < metadata.slots_shown())
        return static_cast<unsigned>(suffix[1] - 'a');
    return active_slot(metadata);
}

void set_active_slot(std::string *bytes, unsigned slot)
{
    // Words past the slot count are no slot's, and stay as they are.
    unsigned count = read_slot_metadata(*bytes).slots_shown();
    for (unsigned other = 0; other < count; other++) {
        unsigned word = slot_word(*bytes, other);
        // With a at priority 15 and b at 14, choosing b puts a at 14 and b at 15 with 7 tries.
        // `slot` must be below the count, or no slot is raised while those at 15 are still
        // lowered.
        if (other == slot) {
            word = with_priority(word, kHighestPriority);
            word = (word & ~(kTriesMask << kTriesShift)) | kDefaultTries << kTriesShift;
            word &= ~kSuccessfulBit;
        } else if (priority_in(word) == kHighestPriority) {
            // Lower priorities already rank below the chosen slot and need no change. The lowered
            // one may tie with another at 14, but 15 is left to the chosen slot alone.
            word = with_priority(word, kHighestPriority - 1);
        }
        put_slot_word(bytes, other, word);
    }
    seal(bytes);
}

std::string fresh_slot_metadata(unsigned count)
{
    std::string bytes(kSlotMetadataSize, '\0');
    put_little_endian_32(&bytes, kMagicAt, kSlotMetadataMagic);
    bytes[kVersionAt] = static_cast<char>(kSlotMetadataVersion);
    bytes[kCountsAt] = static_cast<char>(count & 0x7);
    // A priority of 0 would make a slot unbootable: nothing to fall back to.
    for (unsigned slot = 0; slot < count && slot < kMostSlots; slot++)
        put_slot_word(&bytes, slot,
                      with_priority(kDefaultTries << kTriesShift, kHighestPriority - slot));
    seal(&bytes);
    return bytes;
}

}  // namespace varnel::tool
