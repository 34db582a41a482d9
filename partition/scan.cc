// SPDX-License-Identifier: Apache-2.0
// Rebuilding the table from the kernel's listing.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "partition/listing.h"
#include "partition/partition.h"

using namespace varnel;

extern "C" VARNEL_API int blk_scan_partitions(void)
{
    if (!table_reserve())
        return -1;
    table_clear();

    UniqueFd fd(open("/proc/partitions", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    // One read: the kernel produces the listing in a single pass, and
    // anything beyond the buffer is not taken.
    char text[kListingBufferSize];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    listing_parse(
        text, static_cast<size_t>(n),
        [](const ListedLine &line, void *) { table_add(line.kernel_name, line.name, line.blocks); },
        nullptr);
    return table_count();
}
