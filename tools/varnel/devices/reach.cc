// SPDX-License-Identifier: Apache-2.0
#include "devices/reach.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"
#include "failure.h"

namespace varnel::tool {
namespace {

Reach nothing_at(const std::string &what)
{
    Reach reach;
    reach.what = what;
    return reach;
}

// The kernel's folder of a block device: /sys/dev/block/MAJOR:MINOR.
std::string sys_folder(dev_t device)
{
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The device number in a "dev" file of /sys ("8:1"), or 0.
dev_t read_dev_file(const std::string &path)
{
    unsigned int major_number = 0, minor_number = 0;
    FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return 0;
    int got = std::fscanf(file, "%u:%u", &major_number, &minor_number);
    std::fclose(file);
    return got == 2 ? makedev(major_number, minor_number) : 0;
}

void add_disk_relations(Reach *reach)
{
    const std::string folder = sys_folder(reach->device);
    // A partition's folder lies in its disk's, and says its number.
    if (access((folder + "/partition").c_str(), F_OK) == 0) {
        reach->disk = read_dev_file(folder + "/../dev");
        return;
    }
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        const std::string child = folder + "/" + entry->d_name;
        if (entry->d_name[0] == '.' || access((child + "/partition").c_str(), F_OK) != 0)
            continue;
        if (dev_t part = read_dev_file(child + "/dev"))
            reach->partitions.push_back(part);
    }
    closedir(dir);
}

// A loop device is also the stretch of the file behind it.
void add_backing_file(int fd, Reach *reach)
{
    loop_info64 info{};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return;
    reach->file = true;
    reach->file_device = static_cast<dev_t>(info.lo_device);
    reach->file_inode = static_cast<ino_t>(info.lo_inode);
    reach->offset = info.lo_offset;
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

// The byte after a stretch, without overflow.
uint64_t end_of(uint64_t offset, uint64_t length)
{
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

bool same_file_bytes(const Reach &a, const Reach &b)
{
    return a.file && b.file && a.file_device == b.file_device && a.file_inode == b.file_inode &&
           a.offset < end_of(b.offset, b.length) && b.offset < end_of(a.offset, a.length);
}

bool contains(const std::vector<dev_t> &devices, dev_t device)
{
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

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
        if (errno == ENOENT)
            return nothing_at(what);
        throw Failure(with_errno("cannot tell what " + what + " is"));
    }
    // A loop device tells its file only through an open descriptor; opening
    // a device only to read its status writes nothing.
    UniqueFd fd;
    if (S_ISBLK(st.st_mode))
        fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Reach reach = reach_of_stat(st, fd ? fd.get() : -1, what);
    reach.path = path;
    return reach;
}

Reach stretch_of(const Reach &whole, uint64_t offset, uint64_t length, const std::string &what)
{
    Reach part = whole;
    part.what = what;
    if (part.file) {
        part.offset = end_of(whole.offset, offset);
        part.length = std::min(length, whole.length > offset ? whole.length - offset : 0);
    }
    // Where the file is a whole disk on a loop device, the stretch is a
    // partition of it: it shares bytes with the loop device as a whole.
    return part;
}

bool same_place(const Reach &a, const Reach &b)
{
    return same_file_bytes(a, b) || same_block_bytes(a, b);
}

void refuse_same_place(const Reach &written, const std::vector<Reach> &others,
                       const std::string &consequence)
{
    for (const Reach &other : others) {
        std::string relation;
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
        throw Failure(written.what + relation + other.what + ": " + consequence);
    }
}

}  // namespace varnel::tool
