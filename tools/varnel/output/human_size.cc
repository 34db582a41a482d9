// SPDX-License-Identifier: Apache-2.0
#include "output/human_size.h"

#include <cstdio>

namespace varnel::tool {

// Divides a byte count by 1024 up to the largest unit that fits, and exact_size sets the unrounded
// count beside the result.
std::string human_size(uint64_t bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Index 5, PiB, is the last unit, so larger values stay in it: UINT64_MAX gives "16384.0 PiB".
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

std::string exact_size(uint64_t bytes)
{
    std::string text = std::to_string(bytes);
    text += " bytes";
    // Below 1024 human_size would only repeat this same count.
    if (bytes < 1024)
        return text;
    return human_size(bytes) + " (" + text + ")";
}

}  // namespace varnel::tool
