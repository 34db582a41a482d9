// SPDX-License-Identifier: Apache-2.0
// Size figures of a partition.
#include <cerrno>

#include "partition/partition.h"

using namespace varnel;

extern "C" VARNEL_API int blk_partition_info(blk_partition *partition, uint64_t *size_out,
                                             uint32_t *io_size_out, uint32_t *page_size_out)
{
    if (!partition) {
        errno = EINVAL;
        return -1;
    }
    // The figures a handle opened now reads and writes by; the device is
    // asked only when they are.
    if (size_out || io_size_out) {
        const Extent extent = device_extent(partition);
        if (size_out)
            *size_out = extent.size;
        if (io_size_out)
            *io_size_out = extent.io_block;
    }
    // The boot message layout is in pages of this size whatever the device's.
    if (page_size_out)
        *page_size_out = kPageSize;
    return 0;
}
