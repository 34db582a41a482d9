// SPDX-License-Identifier: Apache-2.0
// Mounting a partition, read-write or else read-only, with its root made
// searchable.
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/diagnostic.h"
#include "partition/partition.h"

using namespace varnel;

extern "C" VARNEL_API int blk_mount_partition(blk_partition *partition, const char *mount_point,
                                              const char *fs_type, int read_only)
{
    if (!partition || !mount_point || !fs_type) {
        errno = EINVAL;
        return -1;
    }
    char path[kDeviceNameSize];
    if (!build_device_name(partition, path))
        return -1;

    const unsigned long flags = MS_NODEV | MS_NOATIME | MS_NODIRATIME;
    // A device the kernel will not mount read-write (a damaged journal, a
    // write-protected medium) is still worth reading: fall back silently.
    if (read_only || mount(path, mount_point, fs_type, flags, nullptr) != 0) {
        int result = mount(path, mount_point, fs_type, flags | MS_RDONLY, nullptr);
        if (result != 0) {
            say("Failed to mount %s on %s: %s\n", path, mount_point, strerror(errno));
            return result;
        }
        say("Mount %s on %s read-only\n", path, mount_point);
    }

    // Programs that do not own the file system must be able to reach into it.
    struct stat st;
    int result = stat(mount_point, &st);
    if (result != 0)
        return result;
    const mode_t mode = (st.st_mode | 0111) & 0xffff;
    if (mode == st.st_mode)
        return 0;
    say("Fixing execute permissions for %s\n", mount_point);
    result = chmod(mount_point, mode);
    if (result != 0)
        say("Couldn't fix permissions for %s: %s\n", mount_point, strerror(errno));
    return result;
}

extern "C" VARNEL_API int devutils_mount_partition(blk_partition *partition,
                                                   const char *mount_point, const char *fs_type,
                                                   int read_only)
{
    return blk_mount_partition(partition, mount_point, fs_type, read_only);
}
