// SPDX-License-Identifier: Apache-2.0
// The layout of an image of the empty form taken into a super's metadata
// (operations.h: update_layout, layout_from_image).
#include "logical/operations.h"

#include <algorithm>

#include "failure.h"
#include "logical/allocation.h"
#include "logical/change_checks.h"
#include "logical/writer.h"
#include "output/human_size.h"

namespace varnel::tool::logical {
namespace {

// The extents of `partition` that the new block device's space still holds:
// those in order up to the first that lies outside it.
std::vector<Extent> kept_extents(const Partition &partition, const Placement &placement)
{
    std::vector<Extent> kept;
    for (const Extent &extent : partition.extents) {
        if (extent.kind == ExtentKind::kLinear &&
            (extent.block_device_index != placement.device_index ||
             extent.physical_sector < placement.first || extent.end() > placement.end))
            break;
        kept.push_back(extent);
    }
    return kept;
}

// `image`'s layout for slot `slot` of `layout`, each partition that the
// slot holds with the same name and group keeping its extents (those that
// `placement` still holds), every other one with none yet.
Metadata kept_layout(const Layout &layout, uint32_t slot, const Metadata &image,
                     const Placement &placement)
{
    const Metadata &current = layout.slots[slot];
    Metadata result = image;
    for (Partition &partition : result.partitions) {
        partition.extents.clear();
        const Partition *old = current.find_partition(partition.name);
        if (old != nullptr &&
            current.groups[old->group_index].name == result.groups[partition.group_index].name)
            partition.extents = kept_extents(*old, placement);
    }
    return result;
}

// Grows each partition of `result` (slot `slot`'s new layout) to its size
// in `image` where that is larger, in sectors no slot holds (`held`, which
// takes them), and checks the groups' maximums.
void grow_to_image(Metadata *result, const Metadata &image, uint32_t slot, const Layout &layout,
                   const Placement &placement, Occupancy *held)
{
    for (size_t i = 0; i < result->partitions.size(); i++) {
        Partition &partition = result->partitions[i];
        const std::string name = "the image's partition " + quoted(partition.name);
        const uint64_t wanted =
            sectors_for(image.partitions[i].size(), layout.geometry, "cannot take " + name);
        if (partition.sectors() >= wanted)
            continue;
        const std::string what =
            "cannot take the image's layout: " + sized(partition.name, wanted * kSectorSize) +
            " in " + slot_metadata(slot);
        partition.extents = resized_extents(partition.extents, wanted, *held, placement, what);
        held->take(partition.extents);
    }
    for (size_t g = 0; g < result->groups.size(); g++) {
        const Group &group = result->groups[g];
        const uint64_t used = result->group_use(static_cast<uint32_t>(g));
        if (group.maximum_size != 0 && used > group.maximum_size)
            throw Failure("cannot take the image's layout: keeping the data of " +
                          slot_metadata(slot) + ", group " + quoted(group.name) + " would hold " +
                          exact_size(used) + ", more than its maximum of " +
                          exact_size(group.maximum_size) + " (update with wipe to drop it)");
    }
}

// The image's layout in each of `slots`, keeping the data of partitions of
// the same name and group: what every slot keeps is held before any slot
// is given new sectors, so that no slot's new extents fall on another's
// kept ones. Slots alike before are alike after.
void keep_and_update(Layout &changed, const Layout &layout, const std::vector<uint32_t> &slots,
                     const Metadata &image)
{
    Occupancy held;
    for (uint32_t other = 0; other < layout.slots.size(); other++) {
        if (!is_chosen(slots, other))
            held.take(layout.slots[other]);
    }
    const Placement placement = placement_of(image, 0, layout.geometry);
    std::vector<uint32_t> first_of_kind;
    for (uint32_t slot : slots) {
        const bool repeated =
            std::any_of(first_of_kind.begin(), first_of_kind.end(),
                        [&](uint32_t other) { return layout.slots[other] == layout.slots[slot]; });
        if (repeated)
            continue;
        changed.slots[slot] = kept_layout(layout, slot, image, placement);
        held.take(changed.slots[slot]);
        first_of_kind.push_back(slot);
    }
    for (uint32_t slot : first_of_kind)
        grow_to_image(&changed.slots[slot], image, slot, layout, placement, &held);
    for (uint32_t slot : slots) {
        for (uint32_t other : first_of_kind) {
            if (layout.slots[other] == layout.slots[slot])
                changed.slots[slot] = changed.slots[other];
        }
    }
}

// Where `metadata`'s partitions overlap a differently named partition of a
// slot outside `slots`, whose bytes are another's: refused.
void check_other_slots(const Layout &layout, const std::vector<uint32_t> &slots,
                       const Metadata &metadata)
{
    for (uint32_t other = 0; other < layout.slots.size(); other++) {
        if (is_chosen(slots, other))
            continue;
        for (const Partition &theirs : layout.slots[other].partitions) {
            Occupancy held;
            held.take(theirs.extents);
            for (const Partition &ours : metadata.partitions) {
                if (ours.name == theirs.name)
                    continue;
                for (const Extent &extent : ours.extents) {
                    if (extent.kind == ExtentKind::kLinear &&
                        held.overlaps(extent.physical_sector, extent.end()))
                        throw Failure("cannot take the image's layout: its " + quoted(ours.name) +
                                      " would overlap " + quoted(theirs.name) + " of " +
                                      slot_metadata(other));
                }
            }
        }
    }
}

}  // namespace

void update_layout(Layout &layout, const std::vector<uint32_t> &slots, const EmptyImage &image,
                   bool wipe, const PhysicalPartition &physical)
{
    check_slots(layout, slots);
    Metadata wanted = image.metadata;
    settle_version(&wanted);
    std::string problem = metadata_problem(wanted, layout.geometry, physical);
    if (!problem.empty())
        throw Failure("the image's layout cannot go to " + quoted(physical.name) + ": " + problem);
    // The writer refuses what does not fit this super's metadata_max_size.
    encode_metadata(wanted, layout.geometry);

    Layout changed = layout;
    if (wipe) {
        check_other_slots(layout, slots, wanted);
        for (uint32_t slot : slots)
            changed.slots[slot] = wanted;
    } else {
        keep_and_update(changed, layout, slots, wanted);
    }
    check_result(changed, slots, physical);
    layout = std::move(changed);
}

Layout layout_from_image(const EmptyImage &image, const PhysicalPartition &physical)
{
    std::string problem = geometry_problem(image.geometry, physical);
    if (problem.empty())
        problem = metadata_problem(image.metadata, image.geometry, physical);
    if (!problem.empty())
        throw Failure("the image's layout cannot go to " + quoted(physical.name) + ": " + problem);
    Metadata metadata = image.metadata;
    settle_version(&metadata);
    Layout layout{image.geometry,
                  std::vector<Metadata>(image.geometry.metadata_slot_count, metadata)};
    check_result(layout, every_slot(layout), physical);
    return layout;
}

}  // namespace varnel::tool::logical
