// SPDX-License-Identifier: Apache-2.0
// Erasing a whole partition, from its first byte, through the front.
#include "base/diagnostic.h"
#include "base/errno_guard.h"
#include "io/handle.h"

extern "C" VARNEL_API int devutils_erase_partition_progress(blk_partition *partition,
                                                            blk_progress_fn callback, void *cookie)
{
    blk_handle *handle = devutils_write_partition(partition);
    if (!handle) {
        varnel::diag("devutils_erase_partition: error in open\n");
        return -1;
    }
    if (devutils_erase_blocks_progress(handle, -1, callback, cookie) == -1) {
        varnel::diag("devutils_erase_partition: error in erase\n");
        // A block the erase gave up fails the close as well, with EIO: the
        // cause to report is the erase's.
        varnel::ErrnoGuard keep;
        devutils_write_close(handle);
        return -1;
    }
    if (devutils_write_close(handle) != 0) {
        varnel::diag("devutils_erase_partition: error in close\n");
        return -1;
    }
    return 0;
}

extern "C" VARNEL_API int devutils_erase_partition(blk_partition *partition)
{
    return devutils_erase_partition_progress(partition, nullptr, nullptr);
}
