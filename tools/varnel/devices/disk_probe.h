// SPDX-License-Identifier: Apache-2.0
// What libblkid reads on a disk or a partition: the partition table of a
// whole disk, and the type of the file system a partition holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::tool {

// Bytes a partition shares with another partition, or with the table's own
// sectors: a table that contradicts itself, as writing the one writes the
// other.
struct Overlap {
    int number = 0;      // the other partition's; 0 for a part of the table
    std::string name;    // the other's table name ("" where it gives none), or
                         // the part of the table ("primary GPT entries")
    uint64_t first = 0;  // the first and last byte both hold, from the disk's start
    uint64_t last = 0;
};

// An offset or size past 2^64 bytes, which a table may give, is 2^64 - 1:
// past every disk's end.
struct TablePartition {
    int number = 0;       // as the kernel numbers it: 5 for an MBR's first logical one
    uint64_t offset = 0;  // bytes from the disk's start
    uint64_t size = 0;    // bytes
    std::string name;     // the table's own (GPT); "" where it gives none (MBR)
    // A GPT's type GUID, an MBR's type byte ("0x83"), as libblkid and
    // lsblk give them; "" where the table has none.
    std::string type;

    // In the order of their first byte.
    std::vector<Overlap> overlaps;
};

struct DiskTable {
    std::string type;  // "gpt" or "dos", as libblkid names them
    std::vector<TablePartition> partitions;
};

// The partition table of the disk open as `fd`, `what` naming the disk in
// messages ("disk board.img"), with what each partition overlaps. The
// container of an MBR's logical partitions is no partition to work on and
// is left out, but counts as the table's for the others. Throws Failure
// when the disk holds no partition table, or it cannot be read.
DiskTable read_disk_table(int fd, const std::string &what);

// The type of the file system at `path` ("ext4"), as libblkid tells it; ""
// when it cannot tell.
std::string file_system_type(const std::string &path);
// The same of the `size` bytes at `offset` of what `fd` reads (0: to its
// end).
std::string file_system_type(int fd, uint64_t offset, uint64_t size);

}  // namespace varnel::tool
