// Parsing the kernel's partition listing.
#include <cstdio>
#include <cstring>

#include "partition/partition.h"

namespace varnel {
namespace {

// Three numbers, the kernel name, then at least one tab or apostrophe (a
// space does not do) and the partition name, which runs to the line end and
// may hold spaces. The heading, blank lines and lines without a partition
// name do not match.
constexpr char kLineFormat[] = "%4d  %7d %10llu %63s%*['\t']%63[^'\n']\n";

}  // namespace

void listing_parse(const char *text, size_t length)
{
    const char *line = text;
    const char *end = text + length;
    while (line < end) {
        char kernel_name[kDeviceNameSize] = {};
        char name[kDeviceNameSize] = {};
        int major, minor;
        unsigned long long blocks;
        if (std::sscanf(line, kLineFormat, &major, &minor, &blocks, kernel_name, name) == 5)
            table_add(kernel_name, name, blocks);

        const void *line_end = std::memchr(line, '\n', static_cast<size_t>(end - line));
        line = line_end ? static_cast<const char *>(line_end) : end;
        while (line < end && *line == '\n')
            line++;
    }
}

}  // namespace varnel
