// SPDX-License-Identifier: Apache-2.0
#include "commands/boot_message.h"

#include "devices/boot_record.h"
#include "devices/partition_table.h"

namespace varnel::tool {

// Holds one boot message of "misc" in memory and writes changes back. The constructor fills bytes_
// in one of two ways: the legacy record comes from read_library_record, the A/B message is cut out
// of a block kept whole in block_. write takes the matching way back, and the slot metadata
// queries look at the bytes already held, while ab_message_beside reads "misc" again.
MiscMessage::MiscMessage(BootLayout layout) : layout_(layout)
{
    if (layout == BootLayout::kLegacy) {
        bytes_ = read_library_record();
        return;
    }
    const BootRecordLayout &shape = boot_layout(layout);
    record_ = find_partition(kMisc).record;
    block_ = read_misc_block_for(record_, shape.offset + shape.size,
                                 "the boot message of --layout=ab (" + std::to_string(shape.size) +
                                     " bytes at offset 0)");
    bytes_ = block_.substr(shape.offset, shape.size);
}

void MiscMessage::write(const std::string &bytes)
{
    if (layout_ == BootLayout::kLegacy) {
        write_library_record(bytes);
    } else {
        // The rest of the block goes back as the constructor read it. Replacing as many bytes as
        // are put in keeps the block's length, so nothing after the message moves.
        block_.replace(boot_layout(layout_).offset, bytes.size(), bytes);
        write_misc_block(record_, block_);
    }
    // Not reached when the write throws, so bytes() then still gives the old message.
    bytes_ = bytes;
}

std::optional<SlotMetadata> MiscMessage::slot_metadata() const
{
    if (layout_ != BootLayout::kLegacy)
        return std::nullopt;
    // The metadata's offset counts from the start of "misc", but bytes_ starts at the record's:
    // 2048 - 2048 = 0.
    SlotMetadata metadata = read_slot_metadata(std::string_view(bytes_).substr(
        kSlotMetadataOffset - boot_layout(layout_).offset, kSlotMetadataSize));
    if (!metadata.has_magic())
        return std::nullopt;
    return metadata;
}

std::string MiscMessage::slot_metadata_found() const
{
    std::optional<SlotMetadata> metadata = slot_metadata();
    return metadata ? describe_slot_metadata(*metadata) : "";
}

bool MiscMessage::ab_message_beside() const
{
    const BootRecordLayout &ab = boot_layout(BootLayout::kAb);
    std::string block = read_misc_block(blk_find_partition_by_name(kMisc));
    // A block too short for the whole message counts as holding none.
    return block.size() >= ab.offset + ab.size &&
           !record_empty(std::string_view(block).substr(ab.offset, ab.size), ab);
}

std::string describe_slot_metadata(const SlotMetadata &metadata)
{
    std::string where = "A/B slot metadata at byte " + std::to_string(kSlotMetadataOffset);
    if (!metadata.crc_matches())
        return "damaged " + where + " (it holds " + crc_mismatch(metadata) + ")";
    std::string text = where + " (version " + std::to_string(metadata.version) + ", " +
                       std::to_string(metadata.slot_count) + " slots, ";
    std::optional<unsigned> active = active_slot(metadata);
    text += active ? "slot " + slot_letter(*active) + " active)" : "no slot bootable)";
    return text;
}

}  // namespace varnel::tool
