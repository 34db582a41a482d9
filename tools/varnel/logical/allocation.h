// SPDX-License-Identifier: Apache-2.0
// Where a logical partition's sectors go on super: which sectors the
// partitions already hold (in every slot's metadata: the layout is the
// device's, whichever slot boots), where a block device's alignment puts
// new extents, and a partition's extents made longer or shorter: shrunk
// from the end, grown first in place, then by further extents at the
// lowest free aligned sectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logical/model.h"

namespace varnel::tool::logical {

// Sectors [first, end).
struct SectorRange {
    uint64_t first = 0;
    uint64_t end = 0;
    bool operator==(const SectorRange &) const = default;
};

// Where extents may lie on a block device, in sectors.
struct Placement {
    uint64_t first = 0;  // first_logical_sector
    uint64_t end = 0;    // the block device's end
    // A new extent begins at a sector s with s % unit == phase: the block
    // device's alignment and alignment_offset, in whole logical blocks.
    uint64_t unit = 1;
    uint64_t phase = 0;
    uint64_t block = 1;  // the logical block: each piece a multiple of it
    uint32_t device_index = 0;
};

// The placement on `metadata`'s block device `index`. Alignment the
// sectors cannot meet (an alignment_offset that is no whole number of
// sectors) throws Failure.
Placement placement_of(const Metadata &metadata, uint32_t index, const Geometry &geometry);

// The sectors `placement` aligns as a new extent's start: the first at or
// after `sector` (UINT64_MAX where none is below 2^64).
uint64_t aligned_at_or_after(const Placement &placement, uint64_t sector);

// Sectors held by partitions.
class Occupancy {
public:
    void take(uint64_t first, uint64_t end);
    // Every linear extent of `extents`.
    void take(const std::vector<Extent> &extents);
    // Every partition of `metadata` but the one named `except`.
    void take(const Metadata &metadata, const std::string &except = "");
    // The free ranges within [first, end), in order.
    std::vector<SectorRange> free_within(uint64_t first, uint64_t end) const;
    // Whether [first, end) overlaps what is held.
    bool overlaps(uint64_t first, uint64_t end) const;

private:
    // Sorts and merges what was taken since the last query: metadata may
    // hold thousands of extents, each taken on its own.
    void settle() const;

    mutable std::vector<SectorRange> taken_;
    mutable bool settled_ = true;
};

// `extents` made `sectors` long: cut from the end where shorter; where
// longer, the last extent continued into the free sectors right after it,
// then further extents at the lowest free aligned sectors, each piece whole
// logical blocks. `free` holds the sectors of every other partition (the
// partition's own may be in it too).
// Throws Failure where the sectors are not to be had, saying how much is
// free ("`what`: 8.0 MiB more is needed, 4.0 MiB is free").
std::vector<Extent> resized_extents(const std::vector<Extent> &extents, uint64_t sectors,
                                    const Occupancy &free, const Placement &placement,
                                    const std::string &what);

}  // namespace varnel::tool::logical
