// SPDX-License-Identifier: Apache-2.0
#include "devices/mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <sstream>

#include "devices/proc_file.h"

namespace varnel::tool {
namespace {

// Sources such as "tmpfs" or "proc" name no node, so only paths under /dev/ are looked up; a bare
// word would otherwise be tried in the current directory.
std::optional<dev_t> block_device_at(const std::string &path)
{
    struct stat st;
    if (path.starts_with("/dev/") && stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return st.st_rdev;
    return std::nullopt;
}

}  // namespace

// "36 35 98:0 /root /mnt/point rw,noatime shared:1 - ext4 /dev/sda1 rw": the
// optional fields before "-" are of any number.
std::vector<MountedDevice> parse_mountinfo(const std::string &text)
{
    std::vector<MountedDevice> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at blanks is sound only while the paths are still escaped: a space inside one
        // is \040 here, so unescaping waits until the fields are apart.
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mount_point, field, type, source;
        if (!(fields >> id >> parent >> numbers >> root >> mount_point))
            continue;
        // In the example above this passes over "rw,noatime" and "shared:1" and stops at "-",
        // leaving "ext4" and "/dev/sda1" to be read. A line without "-" leaves the source empty,
        // which gives no source device.
        while (fields >> field && field != "-") {
        }
        fields >> type >> source;
        unsigned major = 0, minor = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        mounts.push_back({makedev(major, minor), unescaped_proc_path(mount_point),
                          block_device_at(unescaped_proc_path(source))});
    }
    return mounts;
}

std::optional<std::vector<MountedDevice>> read_mounts()
{
    std::optional<std::string> text = read_proc_file("/proc/self/mountinfo");
    if (!text)
        return std::nullopt;
    return parse_mountinfo(*text);
}

// Callers that must tell an unreadable table from an empty one need read_mounts() instead.
std::vector<MountedDevice> mounted_devices()
{
    return read_mounts().value_or(std::vector<MountedDevice>());
}

std::vector<std::string> mount_points_of(const std::vector<MountedDevice> &mounts, dev_t device)
{
    std::vector<std::string> points;
    for (const MountedDevice &mount : mounts) {
        // A mount without a source device holds nullopt, which equals no device number.
        if (mount.device == device || mount.source == device)
            points.push_back(mount.mount_point);
    }
    return points;
}

}  // namespace varnel::tool
