// SPDX-License-Identifier: Apache-2.0
#include "devices/file_system_types.h"

#include <fstream>

namespace varnel::tool {

// Looks a type up by its exact name, the first match deciding; mounts_no_device reduces the answer
// to yes or no.
KernelListing kernel_listing(const std::string &type)
{
    // Each line: "nodev" or nothing, a tab, the type's name.
    std::ifstream list("/proc/filesystems");
    if (!list)
        return KernelListing::kUnread;
    std::string line;
    while (std::getline(list, line)) {
        size_t tab = line.find('\t');
        // An ext4 line begins with the tab, so the text before it is empty, not "nodev".
        if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, type) == 0)
            return line.compare(0, tab, "nodev") == 0 ? KernelListing::kWithoutDevice
                                                      : KernelListing::kDevice;
    }
    // getline stops alike at the list's end and on a read error; bad() tells the two apart.
    return list.bad() ? KernelListing::kUnread : KernelListing::kNotListed;
}

bool mounts_no_device(const std::string &type)
{
    return kernel_listing(type) == KernelListing::kWithoutDevice;
}

}  // namespace varnel::tool
