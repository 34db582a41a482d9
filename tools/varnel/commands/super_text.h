// SPDX-License-Identifier: Apache-2.0
// How the super commands tell of the metadata: slots by their letters,
// extents by their sectors, the space no slot's partitions hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logical/allocation.h"
#include "logical/model.h"

namespace varnel::tool {

// Metadata slot `slot` as its suffix names it: "a" for 0, "b" for 1; past
// z, its number.
std::string slot_name(uint32_t slot);

// Why slot `slot` cannot be chosen on `name` of `count` slots: "super's
// metadata has 2 slots, a and b: there is no slot c".
std::string slot_not_counted(const std::string &name, uint32_t count, uint32_t slot);

// Where the change went: "in the metadata of slots a and b alike", "in
// the metadata of slot a" (the only one), "in slot b's metadata alone (a's
// as it was)". `slots` are the changed ones of `count`.
std::string slots_changed(const std::vector<uint32_t> &slots, uint32_t count);

// An extent in sectors: "2048-4095" (linear, first and last), "zeros:16".
std::string extent_text(const logical::Extent &extent);
// A partition's extents: "in no extent", "in 1 extent (sectors
// 2048-4095)", "in 2 extents (sectors 2048-4095, 8192-8319)".
std::string extents_text(const logical::Partition &partition);

// The sectors of `device` that no slot's partitions hold, in order.
std::vector<logical::SectorRange> free_space(const std::vector<logical::Metadata> &slots,
                                             const logical::BlockDevice &device);
// Their bytes.
uint64_t free_bytes(const std::vector<logical::Metadata> &slots,
                    const logical::BlockDevice &device);

// Of those, the bytes where a new extent may go: from the first sector
// the block device's alignment allows, in whole logical blocks (the rest
// is room for the partition before it to grow into).
uint64_t free_for_new_extents(const std::vector<logical::Metadata> &slots,
                              const logical::Metadata &metadata, const logical::Geometry &geometry);

}  // namespace varnel::tool
