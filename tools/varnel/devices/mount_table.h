// SPDX-License-Identifier: Apache-2.0
// What is mounted where, from /proc/self/mountinfo: for telling whether a
// partition is mounted.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace varnel::tool {

struct MountedDevice {
    dev_t device;
    std::string mount_point;
};

// Every mount of a device that this process sees, in the kernel's order;
// none when the table cannot be read.
std::vector<MountedDevice> mounted_devices();

// The mount points of `device` in `mounts`.
std::vector<std::string> mount_points_of(const std::vector<MountedDevice> &mounts, dev_t device);

}  // namespace varnel::tool
