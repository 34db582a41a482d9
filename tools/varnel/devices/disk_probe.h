// SPDX-License-Identifier: Apache-2.0
// What libblkid reads on a disk or a partition: the partition table of a
// whole disk, and the type of the file system a partition holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::tool {

struct TablePartition {
    int number = 0;       // as the kernel numbers it: 5 for an MBR's first logical one
    uint64_t offset = 0;  // bytes from the disk's start
    uint64_t size = 0;    // bytes
    std::string name;     // the table's own (GPT); "" where it gives none (MBR)
};

struct DiskTable {
    std::string type;  // "gpt" or "dos", as libblkid names them
    std::vector<TablePartition> partitions;
};

// The partition table of the disk open as `fd`, `what` naming the disk in
// messages ("disk board.img"). The container of an MBR's logical partitions
// is no partition to work on and is left out. Throws Failure when the disk
// holds no partition table, or it cannot be read.
DiskTable read_disk_table(int fd, const std::string &what);

// The type of the file system at `path` ("ext4"), as libblkid tells it; ""
// when it cannot tell.
std::string file_system_type(const std::string &path);

}  // namespace varnel::tool
