// SPDX-License-Identifier: Apache-2.0
// What makes a geometry and a slot's metadata sound, as values: the rules
// the reader checks of every copy once its bytes are decoded, and that the
// operations check of every result before it is written. Each problem says
// which field breaks which rule, in words a message can carry after the
// copy's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logical/message_text.h"
#include "logical/model.h"

namespace varnel::tool::logical {

// The physical partition that holds the metadata: the one block device its
// metadata may name, and its size, which no block device may pass (0 where
// it is not known, as for an image of the empty form).
struct PhysicalPartition {
    std::string name = "super";
    uint64_t size = 0;
};

// Why `name` cannot be a partition's or a group's (empty, too long for its
// room, holding a NUL), "" when it can.
std::string name_problem(std::string_view name);

// Why `geometry` cannot describe a super partition of `physical`'s size
// ("" when it can): metadata_max_size and logical_block_size whole sectors,
// at least one slot, the metadata inside the partition.
std::string geometry_problem(const Geometry &geometry, const PhysicalPartition &physical);

// Why `metadata` is not sound for a slot under `geometry` on `physical`, ""
// when it is: version 10.0 to 10.2; header flags and attributes the minor
// version defines; exactly one block device, `physical` itself, beginning
// past the metadata and no larger than the partition; names valid and each
// given once; groups and block devices that exist; extents of some
// sectors, inside [first_logical_sector, the block device's end) and
// overlapping no other.
std::string metadata_problem(const Metadata &metadata, const Geometry &geometry,
                             const PhysicalPartition &physical);

}  // namespace varnel::tool::logical
