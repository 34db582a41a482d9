// SPDX-License-Identifier: Apache-2.0
// Opening and releasing partition handles.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/c_buffer.h"
#include "base/errno_guard.h"
#include "base/unique_fd.h"
#include "io/blocks.h"
#include "io/handle.h"

namespace varnel {
namespace {

// The read-back descriptor must reach the very device that was opened for
// writing: the node could have been replaced between the two opens.
bool same_device(int a, int b)
{
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

blk_handle *open_handle(blk_partition *partition, bool writable)
{
    if (!partition) {
        errno = EINVAL;
        return nullptr;
    }
    // A partition listed with no blocks has nothing to transfer, and a
    // transfer of 0 bytes would never make progress.
    if (partition->io_buffer_size == 0) {
        errno = EINVAL;
        return nullptr;
    }

    char path[kDeviceNameSize];
    if (!build_device_name(partition, path))
        return nullptr;
    // Synchronous data writes: a write that returns is on the device.
    UniqueFd fd(open(path, writable ? O_RDWR | O_DSYNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC));
    if (!fd)
        return nullptr;
    UniqueFd direct;
    if (writable) {
        // Without it the read-back goes through the cache: not a failure.
        ErrnoGuard keep;
        direct.reset(open(path, O_RDONLY | O_DIRECT | O_CLOEXEC));
        if (direct && !same_device(fd.get(), direct.get()))
            direct.reset();
    }
    // The buffers are sized once the device has told how much it holds.
    const Extent extent = device_extent(partition, fd.get());

    CBuffer record = CBuffer::zeroed(sizeof(blk_handle));
    if (!record)
        return nullptr;
    Block buffer = Block::take(extent.io_block);
    if (!buffer)
        return nullptr;
    Block scratch;
    if (writable) {
        scratch = Block::take(extent.io_block);
        if (!scratch)
            return nullptr;
    }

    auto *handle = static_cast<blk_handle *>(record.release());
    handle->partition = partition;
    handle->buffer = buffer.release();
    handle->buffer_pos = writable ? 0 : extent.io_block;
    handle->fd = fd.release();
    handle->io_size = extent.io_block;
    handle->size = extent.size;
    handle->writable = writable;
    handle->position = 0;
    handle->scratch = scratch.release();
    handle->direct_fd = direct.release();
    return handle;
}

}  // namespace

void release_handle(blk_handle *handle)
{
    ErrnoGuard keep;
    if (handle->direct_fd >= 0)
        close(handle->direct_fd);
    Block::give(handle->scratch, handle->io_size);
    Block::give(handle->buffer, handle->io_size);
    std::free(handle);
}

}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API blk_handle *blk_read_partition(blk_partition *partition)
{
    return open_handle(partition, false);
}

extern "C" VARNEL_API blk_handle *blk_write_partition(blk_partition *partition)
{
    return open_handle(partition, true);
}

extern "C" VARNEL_API void blk_read_close(blk_handle *handle)
{
    if (!handle)
        return;
    ErrnoGuard keep;
    // Bytes that wait in a write handle were accepted by a write that
    // returned success: dropping them here would lose them without a word.
    if (handle->writable) {
        blk_write_close(handle);
        return;
    }
    close(handle->fd);
    release_handle(handle);
}
