// SPDX-License-Identifier: Apache-2.0
#include "commands/super_text.h"

#include "failure.h"
#include "logical/format.h"
#include "output/in_words.h"

namespace varnel::tool {

using logical::kSectorSize;

std::string slot_name(uint32_t slot) { return logical::slot_suffix(slot).substr(1); }

std::string slot_not_counted(const std::string &name, uint32_t count, uint32_t slot)
{
    std::vector<std::string> names;
    for (uint32_t s = 0; s < count; s++)
        names.push_back(slot_name(s));
    return name + "'s metadata has " + std::to_string(count) +
           (count == 1 ? " slot, " : " slots, ") + in_words(names) + ": there is no slot " +
           slot_name(slot);
}

std::string slots_changed(const std::vector<uint32_t> &slots, uint32_t count)
{
    std::vector<std::string> changed, others;
    for (uint32_t slot = 0; slot < count; slot++) {
        bool chosen = false;
        for (uint32_t s : slots)
            chosen = chosen || s == slot;
        (chosen ? changed : others).push_back(slot_name(slot));
    }
    if (others.empty())
        return count == 1 ? "in the metadata of slot " + changed[0]
                          : "in the metadata of slots " + in_words(changed) + " alike";
    return "in " + std::string(changed.size() == 1 ? "slot " : "slots ") + in_words(changed) +
           "'s metadata alone (" + in_words(others) + "'s as " +
           (others.size() == 1 ? "it was)" : "they were)");
}

std::string extent_text(const logical::Extent &extent)
{
    if (extent.kind == logical::ExtentKind::kZero)
        return "zeros:" + std::to_string(extent.num_sectors);
    return std::to_string(extent.physical_sector) + "-" + std::to_string(extent.end() - 1);
}

std::string extents_text(const logical::Partition &partition)
{
    const size_t count = partition.extents.size();
    if (count == 0)
        return "in no extent";
    std::string text =
        "in " + std::to_string(count) + (count == 1 ? " extent (sectors " : " extents (sectors ");
    for (size_t i = 0; i < count; i++) {
        if (i > 0)
            text += ", ";
        text += extent_text(partition.extents[i]);
    }
    return text + ")";
}

std::vector<logical::SectorRange> free_space(const std::vector<logical::Metadata> &slots,
                                             const logical::BlockDevice &device)
{
    logical::Occupancy held;
    for (const logical::Metadata &metadata : slots)
        held.take(metadata);
    const uint64_t end = device.size / kSectorSize;
    if (device.first_logical_sector >= end)
        return {};
    return held.free_within(device.first_logical_sector, end);
}

uint64_t free_bytes(const std::vector<logical::Metadata> &slots, const logical::BlockDevice &device)
{
    uint64_t sectors = 0;
    for (const logical::SectorRange &range : free_space(slots, device))
        sectors += range.end - range.first;
    return sectors * kSectorSize;
}

uint64_t free_for_new_extents(const std::vector<logical::Metadata> &slots,
                              const logical::Metadata &metadata, const logical::Geometry &geometry)
{
    logical::Placement placement;
    try {
        placement = logical::placement_of(metadata, 0, geometry);
    } catch (const Failure &) {
        // An alignment the sectors cannot meet: no new extent goes anywhere.
        return 0;
    }
    uint64_t sectors = 0;
    for (const logical::SectorRange &range : free_space(slots, metadata.block_devices.at(0))) {
        const uint64_t start = logical::aligned_at_or_after(placement, range.first);
        if (start < range.end)
            sectors += (range.end - start) / placement.block * placement.block;
    }
    return sectors * kSectorSize;
}

}  // namespace varnel::tool
