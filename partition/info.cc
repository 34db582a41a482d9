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
    if (size_out)
        *size_out = partition->size;
    if (io_size_out)
        *io_size_out = partition->io_buffer_size;
    // The boot message layout is in pages of this size whatever the device's.
    if (page_size_out)
        *page_size_out = kPageSize;
    return 0;
}
