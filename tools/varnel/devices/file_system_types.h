// SPDX-License-Identifier: Apache-2.0
// The file system types the running kernel knows, from /proc/filesystems.
#pragma once

#include <string>

namespace varnel::tool {

// How the kernel lists a type.
enum class KernelListing {
    kUnread,         // the list cannot be read
    kNotListed,      // a type the kernel does not know (its module not loaded)
    kDevice,         // one that mounts a device
    kWithoutDevice,  // "nodev": tmpfs, proc
};
KernelListing kernel_listing(const std::string &type);

// Whether the kernel lists `type` as one that mounts no device ("nodev":
// tmpfs, proc), which would be mounted with the partition's node ignored.
// False for a type it does not list, or when the list cannot be read.
bool mounts_no_device(const std::string &type);

}  // namespace varnel::tool
