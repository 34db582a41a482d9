// SPDX-License-Identifier: Apache-2.0
#include "devices/disk_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "devices/file_lock.h"

namespace varnel::tool {
namespace {

// The machine's /dev and the kernel's folder of block devices by number,
// held open from before any root of the tool's own is entered: inside
// one, neither is there.
struct MachineFolders {
    UniqueFd dev;
    UniqueFd sys_block;
};

const MachineFolders &machine_folders()
{
    static const MachineFolders folders = [] {
        MachineFolders f;
        f.dev.reset(open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC));
        f.sys_block.reset(open("/sys/dev/block", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return f;
    }();
    return folders;
}
[[maybe_unused]] const MachineFolders &taken_at_start = machine_folders();

std::string numbers(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A small file of /sys, read whole.
std::string read_sys(int dir, const std::string &path)
{
    UniqueFd fd(openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    char text[512];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

// The disk a partition lies on, by the kernel's folders; the device itself
// where it is a disk or the kernel does not tell.
dev_t whole_disk(dev_t device, std::string *name)
{
    const int sys = machine_folders().sys_block.get();
    const std::string folder = numbers(device);
    const bool partition = faccessat(sys, (folder + "/partition").c_str(), F_OK, 0) == 0;
    const std::string disk_folder = partition ? folder + "/.." : folder;
    unsigned int major_number = 0, minor_number = 0;
    dev_t disk = device;
    if (partition && std::sscanf(read_sys(sys, disk_folder + "/dev").c_str(), "%u:%u",
                                 &major_number, &minor_number) == 2)
        disk = makedev(major_number, minor_number);
    const std::string uevent = read_sys(sys, disk_folder + "/uevent");
    const size_t at = uevent.find("DEVNAME=");
    if (at != std::string::npos)
        *name = uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
    return disk;
}

bool is_node_of(int dir, const std::string &path, dev_t device)
{
    struct stat st;
    return fstatat(dir, path.c_str(), &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
}

// The disk's node in the machine's /dev: by the name the kernel gives it,
// else the first node of its numbers in /dev or /dev/block; `path` says
// which.
UniqueFd disk_node(dev_t disk, const std::string &name, std::string *found)
{
    const int dev = machine_folders().dev.get();
    if (dev < 0)
        return UniqueFd();
    std::string path;
    if (!name.empty() && name.find("..") == std::string::npos && is_node_of(dev, name, disk))
        path = name;
    for (const char *folder : {".", "block"}) {
        if (!path.empty())
            break;
        UniqueFd fd(openat(dev, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR *listing = fd ? fdopendir(fd.release()) : nullptr;
        if (!listing)
            continue;
        while (dirent *entry = readdir(listing)) {
            const std::string candidate = std::string(folder) + "/" + entry->d_name;
            if (entry->d_name[0] != '.' && is_node_of(dev, candidate, disk)) {
                path = candidate;
                break;
            }
        }
        closedir(listing);
    }
    if (path.empty())
        return UniqueFd();
    *found = "/dev/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
    // Opened to be locked, never written: no writer's close makes udev
    // look at the disk again.
    return UniqueFd(openat(dev, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

UniqueFd lock_disk_of(const std::string &kernel_name, const std::string &what, bool exclusive,
                      bool wait)
{
    struct stat st;
    if (stat(("/dev/block/" + kernel_name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return UniqueFd();
    std::string name, path;
    const dev_t disk = whole_disk(st.st_rdev, &name);
    UniqueFd node = disk_node(disk, name, &path);
    // Another command on the same disk holds it too, whichever partition
    // it works on: the message says whose disk it is.
    if (node)
        lock_file(node.get(), disk == st.st_rdev ? what : what + "'s disk " + path, exclusive,
                  wait);
    return node;
}

}  // namespace varnel::tool
