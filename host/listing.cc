// SPDX-License-Identifier: Apache-2.0
#include "host/listing.h"

#include <cstdio>

namespace varnel::host {

// Formats the three numbers into a fixed buffer, where even their widest values fit in 64 bytes,
// and appends both names to the string, so their length has no limit.
std::string listing_line(int major, int minor, uint64_t blocks, std::string_view kernel_name,
                         std::string_view name)
{
    char numbers[64];
    int n = std::snprintf(numbers, sizeof(numbers), "%4d  %7d %10llu ", major, minor,
                          static_cast<unsigned long long>(blocks));
    std::string line(numbers, n > 0 ? static_cast<size_t>(n) : 0);
    line += kernel_name;
    line += '\t';
    line += name;
    line += '\n';
    return line;
}

}  // namespace varnel::host
