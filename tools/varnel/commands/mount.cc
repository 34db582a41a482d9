// SPDX-License-Identifier: Apache-2.0
// varnel mount NAME DIR [--read-only] [--type TYPE] [-- COMMAND [ARG]...]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/commands.h"
#include "devices/disk_probe.h"
#include "devices/file_system_types.h"
#include "devices/image_mode.h"
#include "devices/mounting.h"
#include "devices/partition_table.h"
#include "failure.h"
#include "output/terminal_text.h"
#include "process/child_program.h"
#include "varnel.h"

namespace varnel::tool {
namespace {

std::string real_path(const std::string &path)
{
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        throw Failure(with_errno("mount point " + path));
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// The type asked for; else the one libblkid finds on the partition; else
// the library's own, which format makes, said before it is tried: a
// partition that holds no file system would otherwise fail with no word
// of the guess.
MountType type_to_mount(const Invocation &invocation, const Partition &partition)
{
    if (!invocation.fs_type.empty())
        return {invocation.fs_type, MountType::Origin::kGiven};
    std::string found = file_system_type("/dev/block/" + partition.device);
    if (!found.empty())
        return {found, MountType::Origin::kFound};
    std::fprintf(stderr,
                 "varnel: no file system signature found on %s: mounting it as %s, the type "
                 "format makes\n",
                 for_stream(partition.name, stderr).c_str(), devutils_internal_fs_type);
    return {devutils_internal_fs_type, MountType::Origin::kDefault};
}

void require_device_type(const std::string &type, const std::string &name)
{
    if (mounts_no_device(type)) {
        throw Failure(type +
                      " is a file system without a device (nodev in /proc/filesystems): it "
                      "cannot mount " +
                      for_stream(name, stderr));
    }
}

int mount_image(const Invocation &invocation)
{
    const std::string &name = invocation.name;
    const std::string dir = real_path(invocation.mount_point);
    if (dir == "/")
        throw Failure("cannot mount an image over /");
    // The mount is made inside the private root, where the library's paths
    // are, over the machine's folder shared into it, and then carried out to
    // the folder itself.
    ImageMode images(invocation.images, invocation.wait);
    images.open(name, !invocation.read_only, true);
    ImageMode::Needs needs;
    needs.loop_for = "mounting";
    needs.read_only_loop = invocation.read_only;
    needs.keep_uncovered = dir;
    needs.one_device = true;
    images.enter(needs);
    Partition partition = find_partition(name);
    const HeldLocks owner = images.own(partition.device, name, !invocation.read_only);
    const MountType type = type_to_mount(invocation, partition);
    require_device_type(type.name, name);
    mount_partition(partition, dir, type, invocation.read_only, false);
    images.leave(dir);

    int status = 0;
    if (invocation.run.empty()) {
        std::fprintf(
            stderr,
            "varnel: %s mounted on %s, but only inside varnel's private mount namespace, where it "
            "ends with varnel: to use it, give a COMMAND after --\n",
            for_stream(name, stderr).c_str(), dir.c_str());
    } else {
        status = run_program(invocation.run);
    }
    unmount(dir);
    return status;
}

}  // namespace

int run_mount(const Invocation &invocation)
{
    if (!invocation.fs_type.empty())
        require_device_type(invocation.fs_type, invocation.name);
    const std::string &dir = invocation.mount_point;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        throw Failure(with_errno("mount point " + dir));
    if (!S_ISDIR(st.st_mode))
        throw Failure("mount point " + dir + " is not a directory");
    if (!invocation.images.empty())
        return mount_image(invocation);

    // Where the machine's kernel lists no names, or more than the library
    // reads, the mount is made in the tool's own root, and ends with it, as
    // an image's does.
    // The look is let go before the mount's own: it may hold super open
    // for writing.
    const bool private_root = [&] {
        ImageMode machine(invocation.images);
        machine.open(invocation.name, !invocation.read_only, false);
        return machine.private_root();
    }();
    if (private_root)
        return mount_image(invocation);
    // Known only once the partition is found: a logical partition of the
    // machine's is mounted in a root of the tool's own too.
    if (!invocation.run.empty())
        throw UsageError("mount", "mount: a COMMAND after -- is for a mount in varnel's own "
                                  "namespace (--image, --disk, a logical partition), which "
                                  "ends with varnel; on the machine's partitions the mount "
                                  "stays");
    Partition partition = find_partition(invocation.name);
    const MountType type = type_to_mount(invocation, partition);
    require_device_type(type.name, invocation.name);
    mount_partition(partition, dir, type, invocation.read_only, true);
    return 0;
}

}  // namespace varnel::tool
