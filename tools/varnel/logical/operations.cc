// SPDX-License-Identifier: Apache-2.0
#include "logical/operations.h"

#include <algorithm>
#include <stdexcept>

#include "failure.h"
#include "logical/allocation.h"
#include "logical/writer.h"
#include "output/human_size.h"

namespace varnel::tool::logical {
namespace {

std::string slot_metadata(uint32_t slot) { return "slot " + std::to_string(slot) + "'s metadata"; }

void check_slots(const Layout &layout, const std::vector<uint32_t> &slots)
{
    for (size_t i = 0; i < slots.size(); i++) {
        if (slots[i] >= layout.slots.size())
            throw Failure("there is no metadata slot " + std::to_string(slots[i]) + ": super has " +
                          std::to_string(layout.slots.size()));
        if (std::find(slots.begin(), slots.begin() + static_cast<ptrdiff_t>(i), slots[i]) !=
            slots.begin() + static_cast<ptrdiff_t>(i))
            throw std::logic_error("metadata slot " + std::to_string(slots[i]) + " given twice");
    }
}

bool chosen(const std::vector<uint32_t> &slots, uint32_t slot)
{
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// `bytes` in sectors, aligned up to the logical block.
uint64_t sectors_for(uint64_t bytes, const Geometry &geometry, const std::string &what)
{
    const uint64_t block = geometry.logical_block_size;
    if (bytes > UINT64_MAX - (block - 1))
        throw Failure(what + ": larger than 64 bits can count once aligned to the logical block");
    return (bytes + block - 1) / block * block / kSectorSize;
}

// The changed slots as the rules and the writer take them. What broke a
// rule here broke it in this file, not in what was read.
void check_result(const Layout &layout, const std::vector<uint32_t> &slots,
                  const PhysicalPartition &physical)
{
    for (uint32_t slot : slots) {
        std::string problem = metadata_problem(layout.slots[slot], layout.geometry, physical);
        if (!problem.empty())
            throw std::logic_error(slot_metadata(slot) + " as changed: " + problem);
        // The writer refuses what does not fit metadata_max_size.
        encode_metadata(layout.slots[slot], layout.geometry);
    }
}

void check_group_room(const Metadata &metadata, uint32_t slot, const Partition &partition,
                      uint64_t sectors, const std::string &what)
{
    const Group &group = metadata.groups[partition.group_index];
    if (group.maximum_size == 0)
        return;
    const uint64_t used = metadata.group_use(partition.group_index, partition.name);
    const uint64_t wanted = sectors * kSectorSize;
    if (used <= group.maximum_size && wanted <= group.maximum_size - used)
        return;
    const uint64_t room = used < group.maximum_size ? group.maximum_size - used : 0;
    throw Failure(what + ": group " + quoted(group.name) + " in " + slot_metadata(slot) + " has " +
                  exact_size(room) + " free (its maximum is " + exact_size(group.maximum_size) +
                  ")");
}

// Makes partition `name` of every slot in `slots` (each holds it) `sectors`
// long. The slots that hold it with the same extents on the same block
// device change together, to the same extents.
void set_sectors(Layout &layout, const std::vector<uint32_t> &slots, const std::string &name,
                 uint64_t sectors, const std::string &what)
{
    std::vector<uint32_t> done;
    for (uint32_t slot : slots) {
        if (chosen(done, slot))
            continue;
        const Metadata &first = layout.slots[slot];
        const Partition &partition = *first.find_partition(name);
        std::vector<uint32_t> together;
        for (uint32_t other : slots) {
            const Metadata &metadata = layout.slots[other];
            if (!chosen(done, other) &&
                metadata.find_partition(name)->extents == partition.extents &&
                metadata.block_devices == first.block_devices)
                together.push_back(other);
        }
        for (uint32_t other : together)
            check_group_room(layout.slots[other], other, *layout.slots[other].find_partition(name),
                             sectors, what);
        Occupancy held;
        for (uint32_t other = 0; other < layout.slots.size(); other++)
            held.take(layout.slots[other], chosen(together, other) ? name : "");
        const std::vector<Extent> extents = resized_extents(
            partition.extents, sectors, held, placement_of(first, 0, layout.geometry), what);
        for (uint32_t other : together) {
            layout.slots[other].find_partition(name)->extents = extents;
            done.push_back(other);
        }
    }
}

std::string sized(const std::string &name, uint64_t size)
{
    return quoted(name) + " of " + exact_size(size);
}

void require_partition(const Layout &layout, const std::vector<uint32_t> &slots,
                       const std::string &name, const std::string &what)
{
    for (uint32_t slot : slots) {
        if (layout.slots[slot].find_partition(name) == nullptr)
            throw Failure(what + ": " + slot_metadata(slot) + " has no partition " + quoted(name));
    }
}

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
        if (!chosen(slots, other))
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
        if (chosen(slots, other))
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

std::vector<uint32_t> every_slot(const Layout &layout)
{
    std::vector<uint32_t> slots;
    for (uint32_t s = 0; s < layout.slots.size(); s++)
        slots.push_back(s);
    return slots;
}

void settle_version(Metadata *metadata)
{
    metadata->minor = std::max(metadata->minor, lowest_minor(*metadata));
}

void create_partition(Layout &layout, const std::vector<uint32_t> &slots,
                      const NewPartition &partition, const PhysicalPartition &physical)
{
    check_slots(layout, slots);
    const std::string what = "cannot create " + sized(partition.name, partition.size);
    std::string problem = name_problem(partition.name);
    if (!problem.empty())
        throw Failure(what + ": " + problem);
    Layout changed = layout;
    for (uint32_t slot : slots) {
        Metadata &metadata = changed.slots[slot];
        if (metadata.find_partition(partition.name) != nullptr)
            throw Failure(what + ": " + slot_metadata(slot) + " holds one of that name already");
        std::optional<uint32_t> group = metadata.find_group(partition.group);
        if (!group)
            throw Failure(what + ": " + slot_metadata(slot) + " has no group " +
                          quoted(partition.group));
        Partition added;
        added.name = partition.name;
        added.attributes = partition.readonly ? kReadonly : 0;
        added.group_index = *group;
        metadata.partitions.push_back(added);
    }
    set_sectors(changed, slots, partition.name, sectors_for(partition.size, changed.geometry, what),
                what);
    check_result(changed, slots, physical);
    layout = std::move(changed);
}

void resize_partition(Layout &layout, const std::vector<uint32_t> &slots, const std::string &name,
                      uint64_t size, const PhysicalPartition &physical)
{
    check_slots(layout, slots);
    const std::string what = "cannot resize " + quoted(name) + " to " + exact_size(size);
    require_partition(layout, slots, name, what);
    Layout changed = layout;
    set_sectors(changed, slots, name, sectors_for(size, changed.geometry, what), what);
    for (uint32_t slot : slots)
        changed.slots[slot].find_partition(name)->attributes &= ~kUpdated;
    check_result(changed, slots, physical);
    layout = std::move(changed);
}

void delete_partition(Layout &layout, const std::vector<uint32_t> &slots, const std::string &name,
                      const PhysicalPartition &physical)
{
    check_slots(layout, slots);
    require_partition(layout, slots, name, "cannot delete " + quoted(name));
    Layout changed = layout;
    for (uint32_t slot : slots) {
        std::vector<Partition> &partitions = changed.slots[slot].partitions;
        partitions.erase(std::find_if(partitions.begin(), partitions.end(),
                                      [&](const Partition &p) { return p.name == name; }));
    }
    check_result(changed, slots, physical);
    layout = std::move(changed);
}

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

Layout init_layout(const InitRequest &request, const PhysicalPartition &physical)
{
    Layout layout;
    layout.geometry = {request.metadata_max_size, request.slot_count, request.logical_block_size};
    std::string problem = geometry_problem(layout.geometry, physical);
    if (!problem.empty())
        throw Failure("cannot make metadata: " + problem);

    Metadata metadata;
    BlockDevice device;
    device.alignment = request.alignment;
    device.alignment_offset = request.alignment_offset;
    device.size = physical.size;
    device.partition_name = physical.name;
    metadata.block_devices.push_back(device);
    const uint64_t end = *metadata_end(request.metadata_max_size, request.slot_count);
    const uint64_t first = aligned_at_or_after(placement_of(metadata, 0, layout.geometry),
                                               (end + kSectorSize - 1) / kSectorSize);
    if (first > physical.size / kSectorSize)
        throw Failure("cannot make metadata: " + quoted(physical.name) + " (" +
                      exact_size(physical.size) + ") has no room left past its metadata");
    metadata.block_devices[0].first_logical_sector = first;
    metadata.groups.push_back({"default", 0, 0});
    for (const Group &group : request.groups) {
        if (group.name == "default")
            metadata.groups[0].maximum_size = group.maximum_size;
        else
            metadata.groups.push_back(group);
    }
    problem = metadata_problem(metadata, layout.geometry, physical);
    if (!problem.empty())
        throw Failure("cannot make metadata: " + problem);
    layout.slots.assign(request.slot_count, metadata);
    for (const NewPartition &partition : request.partitions)
        create_partition(layout, every_slot(layout), partition, physical);
    check_result(layout, every_slot(layout), physical);
    return layout;
}

}  // namespace varnel::tool::logical
