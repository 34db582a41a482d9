// SPDX-License-Identifier: Apache-2.0
// What the kernel tells of a block device by its number, in
// /sys/dev/block/MAJOR:MINOR, and the machine's /dev: both held open from
// the start, so that they are reached the same way inside a root of the
// tool's own, which has neither.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace varnel::tool {

// The disk the partition `device` lies on; 0 where it is no partition, or
// the kernel does not tell.
dev_t sys_disk_of(dev_t device);
// The partitions of the disk `disk`, none where it has none.
std::vector<dev_t> sys_partitions_of(dev_t disk);
// The name of the device's node in /dev (its uevent's DEVNAME: "sda"), ""
// where the kernel does not tell.
std::string sys_node_name(dev_t device);

// Whether the kernel has a block device of the number `device` (an
// anonymous device, as tmpfs or overlayfs have, is none).
bool sys_block_device(dev_t device);

struct SysStretch {
    uint64_t start = 0;  // in bytes, on its disk
    uint64_t size = 0;
};
// Where the partition `device` lies on its disk; none where the kernel
// does not tell.
std::optional<SysStretch> sys_partition_stretch(dev_t device);

// The path of the file behind the loop device `loop`, as the kernel gives
// it (from the root the process is in, or from its mount namespace's where
// the file lies outside it); "" for a loop device with none.
std::string sys_loop_backing_file(dev_t loop);

// A number the kernel tells of the request queue of the disk that
// `device` is or lies on, its queue/`attribute` ("discard_granularity",
// "logical_block_size"); 0 where it tells none.
uint64_t sys_queue_number(dev_t device, const std::string &attribute);

// The machine's /dev, open (O_PATH); -1 where it could not be opened.
int machine_dev_folder();
// The machine's root, open (O_PATH); -1 where it could not be opened.
int machine_root_folder();

// The node of `device` in the machine's /dev, opened to be locked or asked,
// never written (O_RDONLY, not blocking): by the name the kernel gives it,
// else the first node of its numbers in /dev or /dev/block; `path` says
// which ("/dev/sda"). None where there is no such node.
UniqueFd open_machine_node(dev_t device, std::string *path);

}  // namespace varnel::tool
