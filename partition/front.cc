// SPDX-License-Identifier: Apache-2.0
// The device-utilities front of the partition table.
#include "partition/partition.h"

// Hands partition table calls straight to the blk_ functions, adding no checks or state.
extern "C" VARNEL_API int devutils_scan_partitions(void) { return blk_scan_partitions(); }

extern "C" VARNEL_API blk_partition *devutils_find_partition_by_name(const char *name)
{
    return blk_find_partition_by_name(name);
}

// Each output may be null; the device is asked only when size_out or io_size_out is given.
extern "C" VARNEL_API int devutils_partition_info(blk_partition *partition, uint64_t *size_out,
                                                  uint32_t *io_size_out, uint32_t *page_size_out)
{
    return blk_partition_info(partition, size_out, io_size_out, page_size_out);
}
