// SPDX-License-Identifier: Apache-2.0
#include "devices/loop_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "devices/mount_table.h"
#include "failure.h"

namespace varnel::tool {
namespace {

struct LoopOver {
    std::string node;
    dev_t device;
};

bool loop_name(const char *name)
{
    if (std::strncmp(name, "loop", 4) != 0 || name[4] == '\0')
        return false;
    for (const char *c = name + 4; *c; c++) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// The byte after a stretch, without overflow.
uint64_t end_of(uint64_t offset, uint64_t length)
{
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// The bound loop devices over the file `st` that cover bytes of
// [offset, end), each once.
std::vector<LoopOver> loops_over(const struct stat &file, uint64_t offset, uint64_t end)
{
    std::vector<LoopOver> found;
    for (const char *dir_path : {"/dev", "/dev/block"}) {
        DIR *dir = opendir(dir_path);
        if (!dir)
            continue;
        while (dirent *entry = readdir(dir)) {
            if (!loop_name(entry->d_name))
                continue;
            const std::string node = std::string(dir_path) + "/" + entry->d_name;
            struct stat st;
            if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
                continue;
            if (std::any_of(found.begin(), found.end(),
                            [&](const LoopOver &l) { return l.device == st.st_rdev; }))
                continue;
            UniqueFd fd(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            loop_info64 info{};
            // An unbound loop device answers ENXIO.
            if (!fd || ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0)
                continue;
            if (static_cast<dev_t>(info.lo_device) != file.st_dev ||
                static_cast<ino_t>(info.lo_inode) != file.st_ino)
                continue;
            const uint64_t loop_end =
                info.lo_sizelimit == 0 ? UINT64_MAX : end_of(info.lo_offset, info.lo_sizelimit);
            if (info.lo_offset < end && offset < loop_end)
                found.push_back({node, st.st_rdev});
        }
        closedir(dir);
    }
    return found;
}

}  // namespace

void refuse_live_loops(int fd, uint64_t offset, uint64_t length, const std::string &what)
{
    struct stat file;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return;
    for (const LoopOver &loop : loops_over(file, offset, end_of(offset, length))) {
        const std::vector<std::string> points = mount_points_of(mounted_devices(), loop.device);
        std::string use;
        if (!points.empty()) {
            use = "mounted on " + points.front();
        } else {
            // The kernel refuses an exclusive open while the device, or a
            // partition of it, is mounted (in any namespace), swap, or
            // under another device.
            UniqueFd probe(open(loop.node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
            if (probe || errno != EBUSY)
                continue;
            use = "in use (it or a partition of it mounted, swap, or under another device)";
        }
        throw Failure(what + " backs the loop device " + loop.node + ", " + use +
                      ": writing the file would write under it; varnel does not, even with "
                      "--force");
    }
}

}  // namespace varnel::tool
