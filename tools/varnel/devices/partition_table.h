// SPDX-License-Identifier: Apache-2.0
// The partitions as the library sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varnel.h"

namespace varnel::tool {

struct Partition {
    std::string name;
    std::string device;  // the kernel's name; the node is /dev/block/<device>
    uint64_t size;       // bytes
    uint32_t io_block;   // bytes
    blk_partition *record;
};

// Scans afresh and returns each partition the library finds by name, once,
// in the listing's order. Throws Failure when the table cannot be made.
std::vector<Partition> scan_partitions();

// The partition named `name`, from a fresh scan; throws Failure when the
// library finds none.
Partition find_partition(const std::string &name);

}  // namespace varnel::tool
