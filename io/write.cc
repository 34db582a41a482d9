// SPDX-License-Identifier: Apache-2.0
// Writing a partition as a byte stream, through whole-block device writes
// that are each read back and compared.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/diagnostic.h"
#include "io/handle.h"

namespace varnel {
namespace {

unsigned long long hex(int64_t position) { return static_cast<unsigned long long>(position); }

// Reads `length` bytes at `at` back into the handle's scratch block, from
// the device rather than from the page cache that the write just filled.
ssize_t read_back(blk_handle *handle, int64_t at, uint32_t length)
{
    if (handle->direct_fd >= 0) {
        ssize_t n = pread(handle->direct_fd, handle->scratch, length, at);
        if (n >= 0 || errno != EINVAL)
            return n;
        // The device takes direct I/O, but not of this size. Refused for a
        // whole block, it will be for every block: read back through the
        // cache from now on. A short block (a partition's last, or the end
        // of an erase) says nothing of the whole blocks.
        if (length == handle->io_size) {
            close(handle->direct_fd);
            handle->direct_fd = -1;
        }
    }
    // The write was synchronous, so the block is on the device: once its
    // pages are dropped the read has to fetch it from there. Whole pages:
    // only those are dropped, and a block that ends inside a page would
    // have its last bytes read back from the cache.
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t from = at / page * page;
    const int64_t to = (at + length + page - 1) / page * page;
    posix_fadvise(handle->fd, from, to - from, POSIX_FADV_DONTNEED);
    return pread(handle->fd, handle->scratch, length, at);
}

bool attempt(blk_handle *handle, const uint8_t *data, int64_t at, uint32_t length)
{
    ssize_t n;
    // Past the partition's end lies another partition, or, for a partition
    // that is a file, growth that the device would not have.
    if (static_cast<uint64_t>(at) + length > handle->size) {
        n = -1;
        errno = ENOSPC;
    } else {
        n = pwrite(handle->fd, data, length, at);
        // A write that stops short without an error has met the device's end.
        if (n >= 0 && n != static_cast<ssize_t>(length))
            errno = ENOSPC;
    }
    if (n != static_cast<ssize_t>(length)) {
        diag("blk: write error at 0x%08llx (%s)\n", hex(at), std::strerror(errno));
        return false;
    }

    n = read_back(handle, at, length);
    if (n != static_cast<ssize_t>(length)) {
        if (n >= 0)
            errno = ENODATA;
        diag("blk: re-read error at 0x%08llx (%s)\n", hex(at), std::strerror(errno));
        return false;
    }
    if (std::memcmp(data, handle->scratch, length) != 0) {
        // Printed as it always has been, with whatever errno holds then: no
        // call on this path sets it.
        diag("blk: verification error at 0x%08llx (%s)\n", hex(at), std::strerror(errno));
        // The device kept other bytes than it was given: the caller's errno
        // must say so, not carry a cause left over from before.
        errno = EIO;
        return false;
    }
    return true;
}

}  // namespace

bool write_verified(blk_handle *handle, const uint8_t *data, int64_t at, uint32_t length)
{
    if (handle->write_failed) {
        errno = EIO;
        return false;
    }
    for (int tries = 0; tries < 2; tries++) {
        if (!attempt(handle, data, at, length))
            continue;
        if (tries > 0)
            diag("blk: wrote block after %d retries\n", tries);
        return true;
    }
    diag("blk: write_block failed at 0x%08llx\n", hex(at));
    handle->write_failed = true;
    return false;
}

bool write_block(blk_handle *handle, const uint8_t *data)
{
    const uint32_t length = block_length(handle, handle->position);
    if (!write_verified(handle, data, handle->position, length))
        return false;
    handle->position += length;
    return true;
}

bool flush(blk_handle *handle)
{
    // A block that failed stays waiting, but writing it anywhere now could
    // only put it where it does not belong or hide the loss: give it up.
    if (handle->write_failed) {
        errno = EIO;
        return false;
    }
    if (handle->buffer_pos == 0)
        return true;
    // Padded to the block's end, which for a short last block is the
    // partition's.
    std::memset(handle->buffer + handle->buffer_pos, 0,
                block_length(handle, handle->position) - handle->buffer_pos);
    if (!write_block(handle, handle->buffer))
        return false;
    handle->buffer_pos = 0;
    return true;
}

}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API int blk_write_data(blk_handle *handle, const void *data, unsigned int length)
{
    if (!handle || !handle->writable) {
        errno = EBADF;
        return -1;
    }
    // The count of bytes accepted must be representable in the result.
    if (length > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (handle->write_failed) {
        errno = EIO;
        return -1;
    }
    const auto *in = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    while (done < length) {
        // Bytes wait only for the block at the position, which stays put
        // while they do.
        const uint32_t block = block_length(handle, handle->position);
        if (handle->buffer_pos != 0 || length - done < block) {
            uint32_t n = length - done;
            if (n > block - handle->buffer_pos)
                n = block - handle->buffer_pos;
            std::memcpy(handle->buffer + handle->buffer_pos, in + done, n);
            handle->buffer_pos += n;
            done += n;
        }
        if (handle->buffer_pos == block) {
            if (!write_block(handle, handle->buffer))
                return -1;
            handle->buffer_pos = 0;
        }
        // Whole blocks go from the caller's memory straight to the device.
        while (handle->buffer_pos == 0) {
            const uint32_t next = block_length(handle, handle->position);
            if (length - done < next)
                break;
            if (!write_block(handle, in + done))
                return -1;
            done += next;
        }
    }
    return static_cast<int>(done);
}

extern "C" VARNEL_API int blk_write_close(blk_handle *handle)
{
    if (!handle) {
        errno = EBADF;
        return -1;
    }
    int result = 0;
    if (!handle->writable) {
        errno = EBADF;
        result = -1;
    } else if (!flush(handle)) {
        result = -1;
    } else if (static_cast<uint64_t>(handle->position) > handle->size) {
        errno = ENOSPC;
        result = -1;
    }
    if (close(handle->fd) != 0)
        result = -1;
    release_handle(handle);
    return result;
}
