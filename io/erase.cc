// SPDX-License-Identifier: Apache-2.0
// Erasing a range of a partition: discard requests to the block layer for
// long stretches, verified zeros for a short last one.
#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "base/diagnostic.h"
#include "io/handle.h"

namespace varnel {
namespace {

bool discard(blk_handle *handle, int64_t at, uint64_t length)
{
    uint64_t range[2] = {static_cast<uint64_t>(at), length};
    return ioctl(handle->fd, BLKDISCARD, range) == 0;
}

// A stretch shorter than the smallest discard gets zeros, over exactly its
// own bytes: the rest of an I/O block from here may lie outside the range.
bool zero_fill(blk_handle *handle, int64_t at, uint32_t length)
{
    std::memset(handle->buffer, 0, length);
    return write_verified(handle, handle->buffer, at, length);
}

}  // namespace

bool blocks_end(const blk_handle *handle, int64_t at, int64_t count, int64_t *end)
{
    if (count == 0) {
        *end = at;
        return true;
    }
    // In 64 bits: a count of 8192 blocks of 512 KiB is already 2^32. Unsigned,
    // as the size is: no size may pass for a negative number.
    const uint64_t last =
        static_cast<uint64_t>(at) + static_cast<uint64_t>(count - 1) * handle->io_size;
    if (last >= handle->size) {
        errno = ENOSPC;
        return false;
    }
    *end = static_cast<int64_t>(last + block_length(handle, static_cast<int64_t>(last)));
    return true;
}

}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API int64_t blk_erase_blocks(blk_handle *handle, int count,
                                               blk_progress_fn callback, void *cookie)
{
    if (!handle || !handle->writable) {
        errno = EBADF;
        return -1;
    }
    const blk_partition *partition = handle->partition;

    if (!flush(handle))
        return -1;
    int64_t at = handle->position;

    // Unsigned, as the size is: no size may pass for a negative number and
    // put every position past the end. The position, never beyond the size
    // (every write checks), is a byte count too.
    uint64_t end = handle->size;
    if (count >= 0) {
        int64_t counted;
        if (!blocks_end(handle, at, count, &counted))
            return -1;
        end = static_cast<uint64_t>(counted);
    }

    if (callback)
        callback(at, cookie);
    while (static_cast<uint64_t>(at) < end) {
        uint64_t length = end - static_cast<uint64_t>(at);
        if (length > partition->max_discard_size)
            length = partition->max_discard_size;
        bool done = length < partition->min_discard_size
                        ? zero_fill(handle, at, static_cast<uint32_t>(length))
                        : discard(handle, at, length);
        if (!done) {
            diag("blk: %s: erase error %d at %016llx size %08llx\n",
                 partition->name ? partition->name : "", errno, static_cast<unsigned long long>(at),
                 static_cast<unsigned long long>(length));
            return -1;
        }
        at += static_cast<int64_t>(length);
        if (callback)
            callback(at, cookie);
    }
    return at;
}

extern "C" VARNEL_API int64_t blk_find_write_start(blk_handle *handle, int64_t position)
{
    (void)handle;
    return position;
}
