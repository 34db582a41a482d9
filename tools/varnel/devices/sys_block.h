// SPDX-License-Identifier: Apache-2.0
// What the kernel tells of a block device by its number, in
// /sys/dev/block/MAJOR:MINOR, and the machine's /dev: both held open from
// the start, so that they are reached the same way inside a root of the
// tool's own, which has neither.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::tool {

// The disk the partition `device` lies on; 0 where it is no partition, or
// the kernel does not tell.
dev_t sys_disk_of(dev_t device);
// The partitions of the disk `disk`, none where it has none.
std::vector<dev_t> sys_partitions_of(dev_t disk);
// The name of the device's node in /dev (its uevent's DEVNAME: "sda"), ""
// where the kernel does not tell.
std::string sys_node_name(dev_t device);

// A number the kernel tells of the request queue of the disk that
// `device` is or lies on, its queue/`attribute` ("discard_granularity",
// "logical_block_size"); 0 where it tells none.
uint64_t sys_queue_number(dev_t device, const std::string &attribute);

// The machine's /dev, open (O_PATH); -1 where it could not be opened.
int machine_dev_folder();

}  // namespace varnel::tool
