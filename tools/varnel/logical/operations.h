// SPDX-License-Identifier: Apache-2.0
// The changes the tool makes to a super's metadata, on the model alone (the
// store writes what they make; no operation writes a byte of data, so a
// deleted partition's bytes stay as they were): create, resize and delete a
// logical partition, take the layout of an image of the empty form, and
// make fresh metadata. Each works on the metadata of the slots it is given,
// alike; space is free only where no slot's metadata places a partition.
// Sizes are in bytes, aligned up to the logical block size. Each result is
// checked by the rules (rules.h) and fits metadata_max_size, or the
// operation throws Failure saying why and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logical/model.h"
#include "logical/reader.h"
#include "logical/rules.h"

namespace varnel::tool::logical {

// Every slot's metadata, under its geometry.
struct Layout {
    Geometry geometry;
    std::vector<Metadata> slots;  // metadata_slot_count of them
    bool operator==(const Layout &) const = default;
};

// Slots 0 to metadata_slot_count - 1.
std::vector<uint32_t> every_slot(const Layout &layout);

struct NewPartition {
    std::string name;
    uint64_t size = 0;
    std::string group = "default";
    bool readonly = false;
};

// Adds `partition` to each of `slots`: in the named group (which each must
// have), with the same extents in each, READONLY where asked. Refused where
// a slot holds the name already, or the group's maximum or the free space
// is too small (saying how much is free).
void create_partition(Layout &layout, const std::vector<uint32_t> &slots,
                      const NewPartition &partition, const PhysicalPartition &physical);

// Makes partition `name` of each of `slots` `size` bytes: shrunk from its
// end, or grown first in place, then by further extents; its UPDATED
// attribute cleared. Slots that hold it with the same extents keep the
// same extents after. Refused where a slot does not hold it, or as
// create_partition().
void resize_partition(Layout &layout, const std::vector<uint32_t> &slots, const std::string &name,
                      uint64_t size, const PhysicalPartition &physical);

// Removes partition `name` from each of `slots`; its sectors are free once
// no slot's metadata holds them. Refused where a slot does not hold it.
void delete_partition(Layout &layout, const std::vector<uint32_t> &slots, const std::string &name,
                      const PhysicalPartition &physical);

// Gives each of `slots` the layout of `image` (its groups, partitions and
// their attributes, block device and header), as `fastboot update-super`
// asks; the geometry stays the device's, and the image's metadata must be
// sound under it. With `wipe`, exactly the image's layout, its extents
// included. Without, each partition the slot's metadata holds with the same
// name and group keeps its extents (those that lie inside the new block
// device's space, in order, up to the first that does not), growing to the
// image's size where that is larger; every other partition is placed anew
// at the image's size.
void update_layout(Layout &layout, const std::vector<uint32_t> &slots, const EmptyImage &image,
                   bool wipe, const PhysicalPartition &physical);

// The layout of `image` for a super that holds no metadata: its geometry,
// and its metadata, extents and all, in every slot.
Layout layout_from_image(const EmptyImage &image, const PhysicalPartition &physical);

struct InitRequest {
    uint32_t metadata_max_size = 0;
    uint32_t slot_count = 0;
    uint32_t logical_block_size = 4096;
    // Bytes; 0: the logical block. New extents begin where a position p
    // of super has p % alignment == alignment_offset.
    uint32_t alignment = 0;
    uint32_t alignment_offset = 0;
    // Beside "default" (no limit), always there first; a group named
    // "default" sets its maximum.
    std::vector<Group> groups;
    // Placed in order.
    std::vector<NewPartition> partitions;
};

// Fresh metadata for all of `physical`, as a build's partition tool makes
// it: the same in every slot, version 10.0, its block device the whole
// partition, beginning at the first aligned sector past the metadata.
Layout init_layout(const InitRequest &request, const PhysicalPartition &physical);

// The minor version `metadata` is written with: its own, or higher where
// what it holds needs it (UPDATED and DISABLED need 1, header flags 2).
void settle_version(Metadata *metadata);

}  // namespace varnel::tool::logical
