// SPDX-License-Identifier: Apache-2.0
#include "devices/partition_table.h"

#include <map>
#include <set>

#include "base/errno_guard.h"
#include "devices/listing.h"
#include "failure.h"
#include "output/library_warnings.h"

namespace varnel::tool {
namespace {

// Pairs two separate readings: the library's scan, which supplies the records, and the listing
// read afterwards, which supplies the kernel names. The scan must come first, as the lookups by
// name use its result.
std::vector<Partition> scan(std::map<std::string, std::string> *warnings)
{
    int found = 0;
    *warnings = hold_size_warnings([&] { found = blk_scan_partitions(); });
    if (found < 0)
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
        // Marked only once a line is accepted, so a line refused above does not hide a later one
        // of the same name. For the size test, a record of 1049088 bytes is 1024.5 KiB and matches
        // a line of 1024 blocks.
        seen.insert(line.name);
        partitions.push_back({line.name, line.kernel_name, size, io_block, record});
    }
    return partitions;
}

void show_warning_of(const std::map<std::string, std::string> &warnings, const std::string &name,
                     uint64_t size, uint32_t io_block, bool each_scan = false)
{
    auto warning = warnings.find(name);
    if (warning != warnings.end())
        show_size_warning(warning->second, name, size, io_block, each_scan);
}

}  // namespace

std::vector<Partition> scan_partitions()
{
    std::map<std::string, std::string> warnings;
    return scan(&warnings);
}

Partition find_partition(const std::string &name)
{
    std::map<std::string, std::string> warnings;
    // The scan has finished, and filled the warnings, before the first partition is compared.
    for (const Partition &partition : scan(&warnings)) {
        if (partition.name == name) {
            show_warning_of(warnings, name, partition.size, partition.io_block);
            return partition;
        }
    }
    throw Failure("no partition named " + name);
}

void scanning_for(const std::string &name, const std::function<void()> &call)
{
    // The record is looked up after `call`, not before, since the scan that `call` makes is what
    // the lookup should reflect. When the name is not found, no warning is shown.
    std::map<std::string, std::string> warnings = hold_size_warnings(call);
    // Made between `call` and the lookups, which could otherwise change the errno that `call` left
    // for the caller.
    ErrnoGuard keep;
    uint64_t size = 0;
    uint32_t io_block = 0;
    blk_partition *record = blk_find_partition_by_name(name.c_str());
    if (record && blk_partition_info(record, &size, &io_block, nullptr) == 0)
        show_warning_of(warnings, name, size, io_block, true);
}

}  // namespace varnel::tool
