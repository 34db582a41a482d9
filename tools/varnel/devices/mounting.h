// SPDX-License-Identifier: Apache-2.0
// Mounting a partition through the library, and unmounting it again.
#pragma once

#include <string>

#include "devices/partition_table.h"

namespace varnel::tool {

// The file system type a mount tries, and where it came from, which a
// failed mount tells.
struct MountType {
    enum class Origin {
        kGiven,    // --type
        kFound,    // libblkid found its signature on the partition
        kDefault,  // none found: the library's own, which format makes
    };
    std::string name;
    Origin origin;
};

// Mounts through the library, or throws Failure with the one line that
// says what was tried: the library's own line about a mount that failed
// is not shown. The library can mount and then fail to make the root
// searchable: the partition then stays mounted when `keep_partial`, as the
// library left it.
void mount_partition(const Partition &partition, const std::string &dir, const MountType &type,
                     bool read_only, bool keep_partial);

// Unmounts `dir`, or detaches it while something still uses it; says so on
// standard error when it could not be unmounted at once.
void unmount(const std::string &dir);

}  // namespace varnel::tool
