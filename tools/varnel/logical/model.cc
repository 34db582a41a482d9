// SPDX-License-Identifier: Apache-2.0
#include "logical/model.h"

#include "logical/message_text.h"

namespace varnel::tool::logical {

// Answers questions about one slot's metadata by walking its vectors. Sizes are summed from the
// extents at each call and names are looked up in order, the first match winning; no result is
// stored, so a change to the vectors shows at the next call. The remaining functions derive the
// version a metadata needs and the text for suffixes and attributes.
uint64_t Partition::sectors() const
{
    uint64_t total = 0;
    for (const Extent &extent : extents)
        total += extent.num_sectors;
    return total;
}

uint64_t Partition::size() const { return sectors() * kSectorSize; }

const Partition *Metadata::find_partition(std::string_view name) const
{
    for (const Partition &partition : partitions) {
        if (partition.name == name)
            return &partition;
    }
    return nullptr;
}

Partition *Metadata::find_partition(std::string_view name)
{
    // Casting const away is sound because this overload runs only on a non-const Metadata.
    return const_cast<Partition *>(static_cast<const Metadata *>(this)->find_partition(name));
}

std::optional<uint32_t> Metadata::find_group(std::string_view name) const
{
    for (size_t i = 0; i < groups.size(); i++) {
        if (groups[i].name == name)
            return static_cast<uint32_t>(i);
    }
    return std::nullopt;
}

uint64_t Metadata::group_use(uint32_t group, std::string_view except) const
{
    uint64_t total = 0;
    for (const Partition &partition : partitions) {
        if (partition.group_index == group && (except.empty() || partition.name != except))
            total += partition.size();
    }
    return total;
}

uint16_t lowest_minor(const Metadata &metadata)
{
    // Flags are tested first: version 2 also covers the attributes that need version 1.
    if (metadata.header_flags != 0)
        return 2;
    for (const Partition &partition : metadata.partitions) {
        if ((partition.attributes & ~attributes_for_minor(0)) != 0)
            return 1;
    }
    return 0;
}

std::string slot_suffix(uint32_t slot)
{
    // Android names no more than a few slots; past z the number stands.
    std::string suffix = "_";
    // Slot 2 gives "_c", slot 26 gives "_26".
    if (slot < 26)
        suffix += static_cast<char>('a' + slot);
    else
        suffix += std::to_string(slot);
    return suffix;
}

std::string attribute_names(uint32_t attributes)
{
    static constexpr struct {
        uint32_t bit;
        const char *name;
    } kNames[] = {{kReadonly, "READONLY"},
                  {kSlotSuffixed, "SLOT_SUFFIXED"},
                  {kUpdated, "UPDATED"},
                  {kDisabled, "DISABLED"}};
    std::string text;
    // Holds the bits not yet named: 0x15 gives "READONLY,UPDATED" and leaves 0x10, so the text
    // ends in ",0x10".
    uint32_t left = attributes;
    for (const auto &known : kNames) {
        if ((attributes & known.bit) == 0)
            continue;
        text += text.empty() ? "" : ",";
        text += known.name;
        left &= ~known.bit;
    }
    if (left != 0) {
        text += text.empty() ? "" : ",";
        text += hex(left);
    }
    return text.empty() ? "none" : text;
}

}  // namespace varnel::tool::logical
