// SPDX-License-Identifier: Apache-2.0
#include "devices/partition_table.h"

#include <set>

#include "devices/listing.h"
#include "failure.h"

namespace varnel::tool {

std::vector<Partition> scan_partitions()
{
    if (blk_scan_partitions() < 0)
        throw Failure(with_errno("cannot scan the partitions"));
    std::vector<Partition> partitions;
    std::set<std::string> seen;
    for (const ListedPartition &line : parse_listing(read_listing())) {
        if (seen.count(line.name))
            continue;
        blk_partition *record = blk_find_partition_by_name(line.name.c_str());
        uint64_t size = 0;
        uint32_t io_block = 0;
        if (!record || blk_partition_info(record, &size, &io_block, nullptr) != 0)
            continue;
        // The listing may have changed since the library read it: a line
        // whose size disagrees with the record is not the record's line.
        // The record tells its device's bytes, which the listing rounds
        // down to whole KiB.
        if (size / 1024 != line.blocks)
            continue;
        seen.insert(line.name);
        partitions.push_back({line.name, line.kernel_name, size, io_block, record});
    }
    return partitions;
}

Partition find_partition(const std::string &name)
{
    for (const Partition &partition : scan_partitions()) {
        if (partition.name == name)
            return partition;
    }
    throw Failure("no partition named " + name);
}

}  // namespace varnel::tool
