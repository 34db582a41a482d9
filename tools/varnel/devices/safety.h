// SPDX-License-Identifier: Apache-2.0
// What keeps a writing command off a partition the running system uses.
// Writing the wrong partition is the worst the tool can do, so every
// command that writes one asks here first, once it has found it and before
// it writes anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "devices/partition_table.h"

namespace varnel::tool {

// Throws Failure for a partition that is a device (an image file, which
// has no device number, is mounted by no one) and that
//  - holds the running system's root file system, or is swap, or holds a
//    swap file, in /proc/swaps: always, --force or not;
//  - is mounted anywhere in /proc/self/mountinfo (by device number, and by
//    the mount's source), or that the kernel holds for another user (a
//    mount in another namespace, a device-mapper or RAID device over it);
//  - shares its name with another line of the listing, so that the
//    library may take the wrong one.
// With `force` the last two are told on standard error and let pass.
// `kernel_name` is the partition's device in /dev/block.
// Mounts, the root and swap are as the process saw them when it started,
// before any root of the tool's own was entered.
void check_safe_to_write(const std::string &name, const std::string &kernel_name, bool force);
inline void check_safe_to_write(const Partition &partition, bool force)
{
    check_safe_to_write(partition.name, partition.device, force);
}

// The same checks for a block device a command writes that is none of the
// listing's partitions (read's DEST, bootmsg get --raw's FILE), named
// `what`, at `node` on the machine, with the partitions it holds: the
// root's disk, swap, a mount of it or of any of its partitions, a holder.
// Those commands have no --force: each is refused.
void check_safe_to_write_device(const std::string &what, const std::string &node, dev_t device,
                                const std::vector<dev_t> &partitions);

}  // namespace varnel::tool
