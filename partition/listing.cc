// SPDX-License-Identifier: Apache-2.0
// Parsing the kernel's partition listing.
#include "partition/listing.h"

#include <cstdio>
#include <cstring>

namespace varnel {
namespace {

// Three numbers, the kernel name, then at least one tab or apostrophe (a
// space does not do) and the partition name, which runs to the line end and
// may hold spaces. The heading, blank lines and lines without a partition
// name do not match. %n marks where the block count starts.
constexpr char kLineFormat[] = "%4d  %7d %n%10llu %63s%*['\t']%63[^'\n']\n";

// The kernel lists neither a negative size (which %llu would take, turned
// into one near 2^64) nor a device name with a '/' in it (which would make
// its node a path outside /dev/block).
bool as_the_kernel_lists(const char *count, const char *kernel_name)
{
    return *count != '-' && !std::strchr(kernel_name, '/');
}

}  // namespace

void listing_parse(const char *text, size_t length, ListingVisitor take, void *cookie)
{
    const char *line = text;
    const char *end = text + length;
    while (line < end) {
        char kernel_name[kListedNameLength + 1] = {};
        char name[kListedNameLength + 1] = {};
        int major, minor, count_at = 0;
        unsigned long long blocks;
        int fields =
            std::sscanf(line, kLineFormat, &major, &minor, &count_at, &blocks, kernel_name, name);
        if (fields == 5 && as_the_kernel_lists(line + count_at, kernel_name))
            take({kernel_name, name, blocks}, cookie);

        const void *line_end = std::memchr(line, '\n', static_cast<size_t>(end - line));
        line = line_end ? static_cast<const char *>(line_end) : end;
        while (line < end && *line == '\n')
            line++;
    }
}

}  // namespace varnel
