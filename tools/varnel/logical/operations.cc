// SPDX-License-Identifier: Apache-2.0
#include "logical/operations.h"

#include <algorithm>
#include <stdexcept>

#include "failure.h"
#include "logical/allocation.h"
#include "logical/change_checks.h"
#include "output/human_size.h"

namespace varnel::tool::logical {
namespace {

// Changes a layout on a copy: each operation checks its slots, edits the copy, has check_result()
// judge it and only then moves it over the caller's, so a Failure on the way leaves the caller's
// layout as it was. Creating and resizing share set_sectors(), which checks the group's room and
// then places the extents. init_layout() starts from nothing instead: it builds one metadata,
// copies it to each slot and adds the requested partitions through create_partition().
void check_group_room(const Metadata &metadata, uint32_t slot, const Partition &partition,
                      uint64_t sectors, const std::string &what)
{
    const Group &group = metadata.groups[partition.group_index];
    if (group.maximum_size == 0)
        return;
    // The partition's own bytes are left out, since `wanted` replaces them. With a maximum of 100
    // MiB and 70 MiB used by others, 30 MiB fits; 31 MiB is refused unless the partition is that
    // large already. `used` is compared with the maximum before it is subtracted, as the unsigned
    // difference would otherwise wrap.
    const uint64_t used = metadata.group_use(partition.group_index, partition.name);
    const uint64_t wanted = sectors * kSectorSize;
    // A group already past its maximum (as another tool left it) may
    // still see a partition shrink.
    if (wanted <= partition.size() ||
        (used <= group.maximum_size && wanted <= group.maximum_size - used))
        return;
    // A group past its maximum reports room of 0 rather than a wrapped difference.
    const uint64_t room = used < group.maximum_size ? group.maximum_size - used : 0;
    throw Failure(what + ": group " + quoted(group.name) + " in " + slot_metadata(slot) +
                  " has room for " + exact_size(room) + " of it (its maximum is " +
                  exact_size(group.maximum_size) + ", of which its other partitions use " +
                  exact_size(used) + ")");
}

// Makes partition `name` of every slot in `slots` (each holds it) `sectors`
// long. The slots that hold it with the same extents on the same block
// device change together, to the same extents.
void set_sectors(Layout &layout, const std::vector<uint32_t> &slots, const std::string &name,
                 uint64_t sectors, const std::string &what)
{
    // Slots already changed along with an earlier one; they must not be resized a second time.
    std::vector<uint32_t> done;
    for (uint32_t slot : slots) {
        if (is_chosen(done, slot))
            continue;
        const Metadata &first = layout.slots[slot];
        const Partition &partition = *first.find_partition(name);
        // Holds at least `slot` itself, which matches its own extents. Block devices are compared
        // too, because an extent names its device by index and means the same sectors only under
        // the same devices. If slots 0 and 1 match and slot 2 differs, the first pass changes 0
        // and 1, the second changes 2.
        std::vector<uint32_t> together;
        for (uint32_t other : slots) {
            const Metadata &metadata = layout.slots[other];
            if (!is_chosen(done, other) &&
                metadata.find_partition(name)->extents == partition.extents &&
                metadata.block_devices == first.block_devices)
                together.push_back(other);
        }
        // Each slot is checked by itself, as its groups' maximums and other partitions may differ
        // even where the extents agree.
        for (uint32_t other : together)
            check_group_room(layout.slots[other], other, *layout.slots[other].find_partition(name),
                             sectors, what);
        // Built again for each set of slots, so that a later set sees the sectors an earlier one
        // has just taken. Slots outside `slots` count as well, because their partitions hold space
        // too.
        Occupancy held;
        for (uint32_t other = 0; other < layout.slots.size(); other++)
            held.take(layout.slots[other], is_chosen(together, other) ? name : "");
        // Computed in full before the loop below assigns: `partition` refers into the layout, and
        // its extents are among those replaced.
        const std::vector<Extent> extents = resized_extents(
            partition.extents, sectors, held, placement_of(first, 0, layout.geometry), what);
        for (uint32_t other : together) {
            layout.slots[other].find_partition(name)->extents = extents;
            done.push_back(other);
        }
    }
}

void require_partition(const Layout &layout, const std::vector<uint32_t> &slots,
                       const std::string &name, const std::string &what)
{
    // The callers rely on this check: set_sectors() and delete_partition() use the partition they
    // look up without testing that it was found.
    for (uint32_t slot : slots) {
        if (layout.slots[slot].find_partition(name) == nullptr)
            throw Failure(what + ": " + slot_metadata(slot) + " has no partition " + quoted(name));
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
    // Only ever raises the version: minor 0 with an UPDATED partition becomes 1, while minor 2
    // without header flags stays 2.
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
        // Added without extents, so set_sectors() treats creation as growth from nothing. Being
        // equally empty in each slot, the partition gets the same extents wherever the block
        // devices agree.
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
    // Cleared in each given slot, even where the size stays the same.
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
        // Erasing needs a valid position, which require_partition() has ensured for each slot.
        partitions.erase(std::find_if(partitions.begin(), partitions.end(),
                                      [&](const Partition &p) { return p.name == name; }));
    }
    check_result(changed, slots, physical);
    layout = std::move(changed);
}

Layout init_layout(const InitRequest &request, const PhysicalPartition &physical)
{
    Layout layout;
    layout.geometry = {request.metadata_max_size, request.slot_count, request.logical_block_size};
    // Comes before the arithmetic below, which dereferences metadata_end() without testing it for
    // nullopt.
    std::string problem = geometry_problem(layout.geometry, physical);
    if (!problem.empty())
        throw Failure("cannot make metadata: " + problem);

    Metadata metadata;
    BlockDevice device;
    device.alignment = request.alignment;
    device.alignment_offset = request.alignment_offset;
    device.size = physical.size;
    device.partition_name = physical.name;
    // The device must be in the metadata, with its alignment, before placement_of() is asked about
    // device 0; its first sector is filled in afterwards.
    metadata.block_devices.push_back(device);
    const uint64_t end = *metadata_end(request.metadata_max_size, request.slot_count);
    // Rounds the metadata's end up to a whole sector, then to the alignment. For two slots of
    // 65536 bytes the end is 12288 + 4 * 65536 = 274432, sector 536; an alignment of 1 MiB with
    // offset 0 moves it to sector 2048.
    const uint64_t first = aligned_at_or_after(placement_of(metadata, 0, layout.geometry),
                                               (end + kSectorSize - 1) / kSectorSize);
    if (first > physical.size / kSectorSize)
        throw Failure("cannot make metadata: " + quoted(physical.name) + " (" +
                      exact_size(physical.size) + ") has no room left past its metadata");
    metadata.block_devices[0].first_logical_sector = first;
    // Must stay at index 0, where the loop below looks for it. A requested "default" changes only
    // its maximum; the flags given with it are not taken over.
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
    // Every slot starts as the same metadata, and each partition is then created in all of them at
    // once, so the slots stay alike. Later partitions are placed around earlier ones.
    layout.slots.assign(request.slot_count, metadata);
    for (const NewPartition &partition : request.partitions)
        create_partition(layout, every_slot(layout), partition, physical);
    // Where no partition was requested, create_partition() never ran and this is the layout's only
    // check_result().
    check_result(layout, every_slot(layout), physical);
    return layout;
}

}  // namespace varnel::tool::logical
