// SPDX-License-Identifier: Apache-2.0
#include "devices/loop_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "devices/mount_table.h"
#include "devices/reach.h"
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

// The bound loop devices that share a byte with `target`, a stretch of a
// file, each once.
std::vector<LoopOver> loops_over(const Reach &target)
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
            // An unbound loop device tells no file behind it.
            UniqueFd fd(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            if (fd && same_place(target, without_file_systems(reach_of(fd.get(), node))))
                found.push_back({node, st.st_rdev});
        }
        closedir(dir);
    }
    return found;
}

}  // namespace

void refuse_live_loops(const Reach &reach, uint64_t offset, uint64_t length,
                       const std::string &what)
{
    const Reach target = without_file_systems(stretch_of(reach, offset, length, what));
    for (const LoopOver &loop : loops_over(target)) {
        // The loop devices a disk lies on are the disk's own way down.
        if (std::any_of(target.layers.begin(), target.layers.end(), [&](const Layer &layer) {
                return layer.kind == Layer::Kind::kBlock && layer.device == loop.device;
            }))
            continue;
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
        throw Failure(
            what +
            (target.file() ? " backs the loop device " : " shares bytes with the loop device ") +
            loop.node + ", " + use + ": writing the " + (target.file() ? "file" : "disk") +
            " would write under it; varnel does not, even with --force");
    }
}

}  // namespace varnel::tool
