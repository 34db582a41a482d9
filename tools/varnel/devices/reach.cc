// SPDX-License-Identifier: Apache-2.0
#include "devices/reach.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"
#include "devices/sys_block.h"
#include "failure.h"

namespace varnel::tool {
namespace {

// Neither a file nor a block device, so it shares bytes with nothing: a destination that does not
// exist yet passes every comparison.
Reach nothing_at(const std::string &what)
{
    Reach reach;
    reach.what = what;
    return reach;
}

// A partition gets its disk, and a device with no disk above it gets its partitions, so the
// relation can be found from either side.
void add_disk_relations(Reach *reach)
{
    reach->disk = sys_disk_of(reach->device);
    if (reach->disk == 0)
        reach->partitions = sys_partitions_of(reach->device);
}

// A loop device is also the stretch of the file behind it.
void add_backing_file(int fd, Reach *reach)
{
    // Fails on a device that is not a bound loop device, which then stays a block device alone.
    loop_info64 info{};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return;
    reach->file = true;
    reach->file_device = static_cast<dev_t>(info.lo_device);
    reach->file_inode = static_cast<ino_t>(info.lo_inode);
    reach->offset = info.lo_offset;
    // The loop driver gives a size limit of 0 for "to the end of the file"; the largest length
    // stands for that, and stretch_end() keeps it from wrapping.
    reach->length = info.lo_sizelimit == 0 ? UINT64_MAX : info.lo_sizelimit;
}

Reach reach_of_stat(const struct stat &st, int fd, const std::string &what)
{
    Reach reach;
    reach.what = what;
    if (S_ISREG(st.st_mode)) {
        reach.file = true;
        reach.file_device = st.st_dev;
        reach.file_inode = st.st_ino;
    } else if (S_ISBLK(st.st_mode)) {
        reach.block = true;
        reach.device = st.st_rdev;
        add_disk_relations(&reach);
        if (fd >= 0)
            add_backing_file(fd, &reach);
    }
    return reach;
}

// Inode numbers are unique only within a file system, hence the device too. Ends are exclusive:
// bytes 0 to 1024 and 1024 to 2048 do not meet, as 1024 < 1024 is false.
bool same_file_bytes(const Reach &a, const Reach &b)
{
    return a.file && b.file && a.file_device == b.file_device && a.file_inode == b.file_inode &&
           a.offset < stretch_end(b.offset, b.length) && b.offset < stretch_end(a.offset, a.length);
}

bool contains(const std::vector<dev_t> &devices, dev_t device)
{
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// Two different partitions of one disk do not match, though their `disk` is equal: a disk is
// compared with the other's device, never with the other's disk. A `disk` of 0 means none.
bool same_block_bytes(const Reach &a, const Reach &b)
{
    if (!a.block || !b.block)
        return false;
    return a.device == b.device || (a.disk != 0 && a.disk == b.device) ||
           (b.disk != 0 && b.disk == a.device) || contains(a.partitions, b.device) ||
           contains(b.partitions, a.device);
}

}  // namespace

Reach reach_of(int fd, const std::string &what)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw Failure(with_errno("cannot tell what " + what + " is"));
    return reach_of_stat(st, fd, what);
}

Reach reach_of_path(const std::string &path, const std::string &what, int standard)
{
    if (path == "-") {
        if (standard < 0)
            return nothing_at(what);
        Reach reach = reach_of(standard, what);
        reach.path = "/proc/self/fd/" + std::to_string(standard);
        return reach;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Only a missing path counts as nothing there; on another error, such as a refused
        // permission, the check could not be made, so it throws.
        if (errno == ENOENT)
            return nothing_at(what);
        throw Failure(with_errno("cannot tell what " + what + " is"));
    }
    // A loop device tells its file only through an open descriptor; opening
    // a device only to read its status writes nothing.
    UniqueFd fd;
    // When the open fails, -1 is passed on: the file behind a loop device stays unknown, but the
    // device number and disk relations are still compared.
    if (S_ISBLK(st.st_mode))
        fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Reach reach = reach_of_stat(st, fd ? fd.get() : -1, what);
    reach.path = path;
    return reach;
}

// Stops at the largest value instead of wrapping: offset 4096 with length UINT64_MAX would
// otherwise end at 4095, and the overlap test would miss nearly all of it.
uint64_t stretch_end(uint64_t offset, uint64_t length)
{
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

Reach stretch_of(const Reach &whole, uint64_t offset, uint64_t length, const std::string &what)
{
    Reach part = whole;
    part.what = what;
    if (part.file) {
        // `offset` counts from the start of `whole`, which may itself lie inside a file. With
        // `whole` at 1 MiB and 4 MiB long, a stretch at 3 MiB of 2 MiB starts at 4 MiB in the file
        // and is cut to 1 MiB.
        part.offset = stretch_end(whole.offset, offset);
        part.length = std::min(length, whole.length > offset ? whole.length - offset : 0);
    }
    // Where the file is a whole disk on a loop device, the stretch is a
    // partition of it: it shares bytes with the loop device as a whole.
    return part;
}

// Either match is enough: a loop device carries both descriptions, so it meets its backing file by
// the first and its own partitions by the second.
bool same_place(const Reach &a, const Reach &b)
{
    return same_file_bytes(a, b) || same_block_bytes(a, b);
}

void refuse_same_place(const Reach &written, const std::vector<Reach> &others,
                       const std::string &consequence)
{
    for (const Reach &other : others) {
        std::string relation;
        // Tested first, so two loop devices over the same bytes are told as one being the other,
        // even with different device numbers.
        if (same_file_bytes(written, other)) {
            if (written.block == other.block)
                relation = " is ";
            else if (written.block)
                relation = " is a loop device over ";
            else
                relation = " is the file behind ";
        } else if (same_block_bytes(written, other)) {
            if (written.device == other.device)
                relation = " is ";
            else if (written.disk == other.device || contains(other.partitions, written.device))
                relation = " is a partition of ";
            else
                relation = " is the disk of ";
        } else {
            continue;
        }
        // The first clash in the order of `others` ends the check; returning at all means none was
        // found.
        throw Failure(written.what + relation + other.what + ": " + consequence);
    }
}

}  // namespace varnel::tool
