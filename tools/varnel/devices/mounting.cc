// SPDX-License-Identifier: Apache-2.0
#include "devices/mounting.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devices/file_system_types.h"
#include "failure.h"
#include "output/stream_aside.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

std::string origin_text(MountType::Origin origin)
{
    switch (origin) {
    case MountType::Origin::kGiven:
        return "given by --type";
    case MountType::Origin::kFound:
        return "found by its signature";
    case MountType::Origin::kDefault:
        break;
    }
    return "the default: no signature found";
}

}  // namespace

void mount_partition(const Partition &partition, const std::string &dir, const MountType &type,
                     bool read_only, bool keep_partial)
{
    struct stat before = {};
    stat(dir.c_str(), &before);
    StreamAside library_output(stdout, STDOUT_FILENO);
    if (blk_mount_partition(partition.record, dir.c_str(), type.name.c_str(), read_only ? 1 : 0) ==
        0) {
        std::fputs(library_output.put_back().c_str(), stdout);
        return;
    }
    const int error = errno;
    const std::string said = library_output.put_back();
    struct stat after = {};
    bool mounted = stat(dir.c_str(), &after) == 0 && after.st_dev != before.st_dev;
    const std::string name = for_stream(partition.name, stderr);
    if (!mounted) {
        // The library's only line then is its "Failed to mount", which
        // this one says with the type and where it came from.
        std::string message = "mount of " + name + " (" + type.name + ", " +
                              origin_text(type.origin) + ") on " + dir +
                              " failed: " + std::strerror(error);
        if (error == ENODEV && kernel_listing(type.name) == KernelListing::kNotListed)
            message += " (the kernel lists no file system " + type.name + " in /proc/filesystems)";
        throw Failure(message);
    }
    // Mounted, then not made searchable: the library's lines say how far
    // it got.
    std::fputs(said.c_str(), stdout);
    if (!keep_partial)
        umount2(dir.c_str(), MNT_DETACH);
    throw Failure(name + " mounted on " + dir + ", but its root could not be made searchable: " +
                  std::strerror(error) + (keep_partial ? "" : "; unmounted again"));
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
