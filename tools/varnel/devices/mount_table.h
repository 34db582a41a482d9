// SPDX-License-Identifier: Apache-2.0
// What is mounted where, from /proc/self/mountinfo: for telling whether a
// partition is mounted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace varnel::tool {

struct MountedDevice {
    dev_t device;
    std::string mount_point;
    // The device its source names, where that is a block device: a file
    // system such as btrfs reports a device number of its own, not the
    // partition's.
    std::optional<dev_t> source;
};

// The mounts in the kernel's mountinfo text, in its order.
std::vector<MountedDevice> parse_mountinfo(const std::string &text);

// Every mount this process sees now; nullopt with errno when the table
// cannot be read.
std::optional<std::vector<MountedDevice>> read_mounts();
// The same, none when the table cannot be read.
std::vector<MountedDevice> mounted_devices();

// The mount points of `device` in `mounts`: mounted by its number, or by a
// source that names it.
std::vector<std::string> mount_points_of(const std::vector<MountedDevice> &mounts, dev_t device);

}  // namespace varnel::tool
