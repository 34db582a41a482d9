// SPDX-License-Identifier: Apache-2.0
#include "devices/mount_table.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace varnel::tool {
namespace {

// The kernel writes a space, a tab, a line end and a backslash in a path as
// three octal digits after a backslash (\040).
std::string unescaped(const std::string &text)
{
    auto octal = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<MountedDevice> mounted_devices()
{
    // Each line: mount id, parent id, MAJOR:MINOR, root, mount point, ...
    std::ifstream table("/proc/self/mountinfo");
    std::vector<MountedDevice> mounts;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mount_point;
        if (!(fields >> id >> parent >> numbers >> root >> mount_point))
            continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        mounts.push_back({makedev(major, minor), unescaped(mount_point)});
    }
    return mounts;
}

std::vector<std::string> mount_points_of(const std::vector<MountedDevice> &mounts, dev_t device)
{
    std::vector<std::string> points;
    for (const MountedDevice &mount : mounts) {
        if (mount.device == device)
            points.push_back(mount.mount_point);
    }
    return points;
}

}  // namespace varnel::tool
