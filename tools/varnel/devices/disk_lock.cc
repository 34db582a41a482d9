// SPDX-License-Identifier: Apache-2.0
#include "devices/disk_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "devices/sys_block.h"

namespace varnel::tool {
namespace {

// The file `file` behind the loop device `loop`, opened by the path /sys
// gives for it, else by the name its attacher gave, where that is still the
// file (it may have been renamed over, or lie where this root does not
// reach).
UniqueFd open_behind(dev_t loop, const Layer &file, std::string *path)
{
    const int root = machine_root_folder();
    for (const std::string &named : {sys_loop_backing_file(loop), file.name}) {
        if (named.empty() || named[0] != '/' || root < 0)
            continue;
        UniqueFd fd(openat(root, named.c_str() + 1,
                           O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
            st.st_ino == file.inode) {
            *path = named;
            return fd;
        }
    }
    return UniqueFd();
}

}  // namespace

void lock_under(const Reach &reach, const std::string &what, bool exclusive, bool wait,
                HeldLocks *locks)
{
    for (size_t k = 0; k < reach.layers.size(); k++) {
        const Layer &layer = reach.layers[k];
        if (layer.in_file_system)
            break;
        std::string path;
        UniqueFd fd;
        if (layer.kind == Layer::Kind::kBlock) {
            // A partition is held with its disk, the next layer.
            if (sys_disk_of(layer.device) == 0)
                fd = open_machine_node(layer.device, &path);
        } else if (k > 0 && layer.kind == Layer::Kind::kFile) {
            fd = open_behind(reach.layers[k - 1].device, layer, &path);
        }
        if (fd)
            locks->lock(
                fd.get(),
                k == 0 ? what
                       : what + (layer.kind == Layer::Kind::kFile ? "'s file " : "'s disk ") + path,
                exclusive, wait);
    }
}

HeldLocks lock_disk_of(const std::string &kernel_name, const std::string &what, bool exclusive,
                       bool wait)
{
    HeldLocks locks;
    const std::string node = "/dev/block/" + kernel_name;
    struct stat st;
    if (stat(node.c_str(), &st) != 0)
        return locks;
    // A file is locked as itself; a device by its node in the machine's
    // /dev, found by its number.
    UniqueFd fd(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return locks;
    const Reach reach = reach_of(fd.get(), what);
    if (reach.file())
        locks.lock(fd.get(), what, exclusive, wait);
    lock_under(reach, what, exclusive, wait, &locks);
    return locks;
}

}  // namespace varnel::tool
