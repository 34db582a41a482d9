// SPDX-License-Identifier: Apache-2.0
#include "devices/disk_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/file_lock.h"
#include "devices/sys_block.h"

namespace varnel::tool {
namespace {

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
    const int dev = machine_dev_folder();
    if (dev < 0)
        return UniqueFd();
    std::string path;
    if (!name.empty() && name.find("..") == std::string::npos && is_node_of(dev, name, disk))
        path = name;
    for (const char *folder : {".", "block"}) {
        if (!path.empty())
            break;
        UniqueFd fd(openat(dev, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The listing owns the descriptor once it is made, not before.
        DIR *listing = fd ? fdopendir(fd.get()) : nullptr;
        if (!listing)
            continue;
        (void)fd.release();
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
    // The disk a partition lies on; a disk, or a device the kernel tells
    // nothing of, is its own.
    dev_t disk = sys_disk_of(st.st_rdev);
    if (disk == 0)
        disk = st.st_rdev;
    std::string path;
    UniqueFd node = disk_node(disk, sys_node_name(disk), &path);
    // Another command on the same disk holds it too, whichever partition
    // it works on: the message says whose disk it is.
    if (node)
        lock_file(node.get(), disk == st.st_rdev ? what : what + "'s disk " + path, exclusive,
                  wait);
    return node;
}

}  // namespace varnel::tool
