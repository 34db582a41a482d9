// SPDX-License-Identifier: Apache-2.0
// The device node path of a partition.
#include <cerrno>
#include <cstdio>

#include "base/diagnostic.h"
#include "partition/partition.h"

namespace varnel {

namespace {

// The path's full length, or -1.
int format_device_name(const blk_partition *partition, char (&buffer)[kDeviceNameSize])
{
    buffer[0] = '\0';
    // A record emptied by a later scan has no node any more.
    if (!partition->kernel_name) {
        errno = ENODEV;
        return -1;
    }
    return std::snprintf(buffer, sizeof(buffer), "/dev/block/%s", partition->kernel_name);
}

}  // namespace

bool build_device_name(const blk_partition *partition, char (&buffer)[kDeviceNameSize])
{
    int n = format_device_name(partition, buffer);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) >= sizeof(buffer)) {
        // Tools match this message as it stands, without a line end.
        diag("blk: device_name buffer overflow: %d > %d char limit", n,
             static_cast<int>(sizeof(buffer)));
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool quiet_device_name(const blk_partition *partition, char (&buffer)[kDeviceNameSize])
{
    int n = format_device_name(partition, buffer);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) >= sizeof(buffer)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace varnel
