// SPDX-License-Identifier: Apache-2.0
// The partitions as the library sees them.
#pragma once

#include <cstdint>
#include <functional>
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
    // Where its bytes begin in the partition that `name` names: a piece of
    // a logical partition of several extents goes by the whole's name, and
    // the bytes its messages tell count from the whole's start.
    uint64_t whole_offset = 0;
};

// Scans afresh and returns each partition the library finds by name, once,
// in the listing's order. Throws Failure when the table cannot be made. The
// library's warnings of sizes that are not a whole number of I/O blocks are
// not shown: the listing tells of each short last block itself.
std::vector<Partition> scan_partitions();

// The partition named `name`, from a fresh scan; throws Failure when the
// library finds none. Of the library's size warnings only its own is shown,
// once in a run, with what it means (output/library_warnings.h).
Partition find_partition(const std::string &name);

// Runs `call`, a call of the library's that scans the partitions itself
// (the boot message's), with the library's size warnings shown only for the
// partition `name`: the library's line at each such call, as each scans,
// and the tool's line on what it means once in a run.
void scanning_for(const std::string &name, const std::function<void()> &call);

}  // namespace varnel::tool
