// SPDX-License-Identifier: Apache-2.0
#include "devices/mounting.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "output/terminal_text.h"

namespace varnel::tool {

void mount_partition(const Partition &partition, const std::string &dir, const char *type,
                     bool read_only, bool keep_partial)
{
    struct stat before = {};
    stat(dir.c_str(), &before);
    // The library reports on the same standard output.
    std::fflush(stdout);
    if (blk_mount_partition(partition.record, dir.c_str(), type, read_only ? 1 : 0) == 0)
        return;
    std::string why = std::strerror(errno);
    struct stat after = {};
    bool mounted = stat(dir.c_str(), &after) == 0 && after.st_dev != before.st_dev;
    if (!mounted)
        throw Failure("cannot mount " + for_stream(partition.name, stderr) + " on " + dir + ": " +
                      why);
    if (!keep_partial)
        umount2(dir.c_str(), MNT_DETACH);
    throw Failure(for_stream(partition.name, stderr) + " mounted on " + dir +
                  ", but its root could not be made searchable: " + why +
                  (keep_partial ? "" : "; unmounted again"));
}

void unmount(const std::string &dir)
{
    if (umount2(dir.c_str(), 0) == 0)
        return;
    // Something the program left running still uses the file system: it
    // goes, and the loop device with it, when that has gone too.
    if (errno == EBUSY && umount2(dir.c_str(), MNT_DETACH) == 0) {
        std::fprintf(
            stderr,
            "varnel: %s is still in use: detached, the image is let go when its last user ends\n",
            dir.c_str());
        return;
    }
    std::fprintf(stderr, "varnel: cannot unmount %s: %s\n", dir.c_str(), std::strerror(errno));
}

}  // namespace varnel::tool
