// SPDX-License-Identifier: Apache-2.0
// The device-utilities front of partition I/O.
#include "io/handle.h"

// Passes partition I/O calls on to their blk_ counterparts, leaving arguments, results and errno
// as they are. A handle opened here belongs to the caller until a close call releases it.
extern "C" VARNEL_API blk_handle *devutils_read_partition(blk_partition *partition)
{
    return blk_read_partition(partition);
}

extern "C" VARNEL_API blk_handle *devutils_write_partition(blk_partition *partition)
{
    return blk_write_partition(partition);
}

// A write handle given here is still flushed and closed, but a failure is not reported.
extern "C" VARNEL_API void devutils_read_close(blk_handle *handle) { blk_read_close(handle); }

extern "C" VARNEL_API int devutils_read_data(blk_handle *handle, void *buffer, int length)
{
    return blk_read_data(handle, buffer, length);
}

// A length above INT_MAX is refused with EINVAL, since the accepted count is returned as an int.
extern "C" VARNEL_API int devutils_write_data(blk_handle *handle, const void *data,
                                              unsigned int length)
{
    return blk_write_data(handle, data, length);
}

// Even when this returns -1 the handle has been freed, so it must not be used again.
extern "C" VARNEL_API int devutils_write_close(blk_handle *handle)
{
    return blk_write_close(handle);
}

extern "C" VARNEL_API int64_t devutils_erase_blocks_progress(blk_handle *handle, int count,
                                                             blk_progress_fn callback, void *cookie)
{
    return blk_erase_blocks(handle, count, callback, cookie);
}

extern "C" VARNEL_API int64_t devutils_erase_blocks(blk_handle *handle, int count)
{
    return devutils_erase_blocks_progress(handle, count, nullptr, nullptr);
}

extern "C" VARNEL_API int64_t devutils_find_write_start(blk_handle *handle, int64_t position)
{
    return blk_find_write_start(handle, position);
}
