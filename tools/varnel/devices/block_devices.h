// SPDX-License-Identifier: Apache-2.0
// The machine's block devices as the kernel shows them in /sys/class/block:
// disks and their partitions, with the partition name the kernel gives in
// a uevent (PARTNAME=) where it gives one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::tool {

struct BlockDevice {
    std::string kernel_name;  // "mmcblk0p3"
    dev_t device = 0;
    uint64_t size = 0;  // bytes
    // For a partition: the disk it lies on ("mmcblk0"), its number there,
    // its name from the uevent ("" when the kernel gives none), and its
    // first byte on the disk, where the kernel tells it.
    std::string disk;
    int number = 0;
    std::string partname;
    std::optional<uint64_t> start;
};

// Every block device listed, disks and partitions, each disk's partitions
// in their order after it; none when the folder cannot be read.
std::vector<BlockDevice> block_devices();

// The partitions of the disk whose device number is `disk`.
std::vector<BlockDevice> partitions_of(const std::vector<BlockDevice> &devices, dev_t disk);

// The disk that the device numbered `device` lies on ("" when it is none's
// partition, or is not listed).
std::string disk_of(const std::vector<BlockDevice> &devices, dev_t device);

// The device numbered `device`, or null when it is not listed.
const BlockDevice *device_numbered(const std::vector<BlockDevice> &devices, dev_t device);

}  // namespace varnel::tool
