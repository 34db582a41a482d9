// SPDX-License-Identifier: Apache-2.0
#include "devices/disk_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/file_lock.h"
#include "devices/sys_block.h"

namespace varnel::tool {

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
    UniqueFd node = open_machine_node(disk, &path);
    // Another command on the same disk holds it too, whichever partition
    // it works on: the message says whose disk it is.
    if (node)
        lock_file(node.get(), disk == st.st_rdev ? what : what + "'s disk " + path, exclusive,
                  wait);
    return node;
}

}  // namespace varnel::tool
