// SPDX-License-Identifier: Apache-2.0
// Stepping a handle over whole blocks without transferring them.
#include <cerrno>

#include "io/handle.h"

using namespace varnel;

extern "C" VARNEL_API int64_t blk_skip_blocks(blk_handle *handle, int count)
{
    if (!handle) {
        errno = EBADF;
        return -1;
    }
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (handle->writable && handle->write_failed) {
        errno = EIO;
        return -1;
    }
    // Bytes waiting in a write handle go out as a block of their own, which
    // the count starts after, as a read handle's count starts after the
    // block in its buffer. The range is checked before anything is written:
    // a skip that is refused leaves the handle as it was.
    const bool waiting = handle->writable && handle->buffer_pos != 0;
    int64_t end;
    if (!blocks_end(handle, handle->position, int64_t(count) + waiting, &end))
        return -1;
    if (handle->writable) {
        if (!flush(handle))
            return -1;
    } else {
        // The position is already past the block in the buffer: the next
        // read starts at the new position, not with what is left there.
        handle->buffer_pos = handle->io_size;
    }
    handle->position = end;
    return end;
}
