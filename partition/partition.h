// SPDX-License-Identifier: Apache-2.0
// The partition record and the table's internal operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varnel.h"

struct blk_partition {
    char *kernel_name;  // owned by the table; the node is /dev/block/<kernel_name>
    uint64_t size;      // bytes: blocks * 1024, as listed (see Extent)
    uint64_t blocks;    // 1 KiB blocks, as listed
    uint32_t io_buffer_size;
    uint32_t min_discard_size;
    uint32_t max_discard_size;
    char *name;  // owned by the table; the key of lookups
};

namespace varnel {

constexpr int kTableCapacity = 32;
constexpr uint32_t kMaxIoBlock = 524288;
constexpr uint32_t kMinDiscard = 524288;
constexpr uint32_t kMaxDiscard = 16777216;
constexpr uint32_t kPageSize = 2048;
constexpr size_t kDeviceNameSize = 64;

// Allocates the record array on first use. false with errno ENOMEM when it
// cannot be allocated; the table is then as it was.
bool table_reserve();
// Empties every record, releasing their names; count becomes 0.
void table_clear();
// Fills the next record from one listing line; prints the table-full message
// when all records are taken.
void table_add(const char *kernel_name, const char *name, uint64_t blocks);
int table_count();
// Record `index` of the array (0 to capacity - 1), or null before the first
// scan.
blk_partition *table_record(int index);

// Formats "/dev/block/<kernel_name>" into `buffer`, always NUL-terminated.
// false when the path did not fit (after printing why; errno ENAMETOOLONG)
// or the record is no longer in use (errno ENODEV): the cut path names
// another node, and nothing may be opened or mounted through it.
bool build_device_name(const blk_partition *partition, char (&buffer)[kDeviceNameSize]);
// The same, printing nothing when the path does not fit.
bool quiet_device_name(const blk_partition *partition, char (&buffer)[kDeviceNameSize]);

// The bytes a partition holds and the I/O block they move in. The kernel
// lists sizes in whole KiB, rounded down, so a partition of an odd number
// of 512-byte sectors (a GPT partition of 2047 sectors, an atari one of 9)
// is listed up to 1023 bytes short of its device: those bytes are the
// partition's too, and the device's own size says how many there are.
struct Extent {
    uint64_t size;
    uint32_t io_block;
};
// The record's figures, or the device's where it exceeds the listed size by
// less than 1 KiB. `fd` is open on the partition's node; a node that is no
// block device (a file), or one the listing makes smaller by more than its
// rounding, holds what the listing says. Keeps errno.
Extent device_extent(const blk_partition *partition, int fd);
// The same through a descriptor of its own, opened for reading: the
// record's figures where the node cannot be opened.
Extent device_extent(const blk_partition *partition);

}  // namespace varnel
