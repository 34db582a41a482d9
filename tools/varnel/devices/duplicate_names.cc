// SPDX-License-Identifier: Apache-2.0
#include "devices/duplicate_names.h"

#include <algorithm>

namespace varnel::tool {

// Finds repeated names by plain scans of the listing: names_listed_twice asks lines_named about a
// name not yet noted, and names must match exactly.
std::vector<ListedPartition> lines_named(const std::vector<ListedPartition> &listed,
                                         std::string_view name)
{
    std::vector<ListedPartition> found;
    for (const ListedPartition &line : listed) {
        if (line.name == name)
            found.push_back(line);
    }
    return found;
}

std::vector<std::string> names_listed_twice(const std::vector<ListedPartition> &listed)
{
    std::vector<std::string> names;
    for (const ListedPartition &line : listed) {
        // The search of names comes first, so a name already noted is not added again: misc, boot,
        // misc gives misc once.
        if (std::find(names.begin(), names.end(), line.name) == names.end() &&
            lines_named(listed, line.name).size() > 1)
            names.push_back(line.name);
    }
    return names;
}

}  // namespace varnel::tool
