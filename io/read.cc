// SPDX-License-Identifier: Apache-2.0
// Reading a partition as a byte stream, through whole-block device reads.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/diagnostic.h"
#include "io/handle.h"

namespace varnel {

bool read_block(blk_handle *handle, uint8_t *destination)
{
    int64_t at = handle->position;
    const uint32_t length = block_length(handle, at);
    // The partition ends where the listing says (give or take the listing's
    // rounding, see device_extent), even where its node (a file, or a device
    // listed smaller) goes on: what lies beyond is not the partition's.
    ssize_t n = static_cast<uint64_t>(at) + length > handle->size
                    ? 0
                    : pread(handle->fd, destination, length, at);
    if (n != static_cast<ssize_t>(length)) {
        // A read that ends early without an error has met the end.
        if (n >= 0)
            errno = ENODATA;
        diag("blk: read error at 0x%08llx (%s)\n", static_cast<unsigned long long>(at),
             std::strerror(errno));
        return false;
    }
    handle->position = at + length;
    return true;
}

}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API int blk_read_data(blk_handle *handle, void *buffer, int length)
{
    if (length <= 0)
        return 0;
    if (!handle || handle->writable) {
        errno = EBADF;
        return -1;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    const int64_t io = handle->io_size;
    int64_t done = 0;
    while (done < length) {
        if (handle->buffer_pos < io) {
            int64_t n = length - done;
            if (n > io - handle->buffer_pos)
                n = io - handle->buffer_pos;
            std::memcpy(out + done, handle->buffer + handle->buffer_pos, static_cast<size_t>(n));
            handle->buffer_pos += static_cast<uint32_t>(n);
            done += n;
        }
        // Whole blocks go from the device straight into the caller's memory.
        while (handle->buffer_pos == io) {
            const uint32_t block = block_length(handle, handle->position);
            if (length - done < block)
                break;
            if (!read_block(handle, out + done))
                return -1;
            done += block;
        }
        if (handle->buffer_pos == io && done < length) {
            // A short last block fills the buffer's end: what is left to
            // hand out is still io - buffer_pos, and io still means empty.
            const uint32_t block = block_length(handle, handle->position);
            if (!read_block(handle, handle->buffer + (io - block)))
                return -1;
            handle->buffer_pos = static_cast<uint32_t>(io - block);
        }
    }
    return static_cast<int>(done);
}
