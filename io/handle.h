// SPDX-License-Identifier: Apache-2.0
// The partition handle and the block transfers behind reading and writing.
#pragma once

#include <cstdint>

#include "partition/partition.h"

struct blk_handle {
    blk_partition *partition;  // not owned
    uint8_t *buffer;           // one I/O block; owned
    // Read handle: offset in buffer of the next byte not yet handed out
    // (io_size when nothing is left); a short last block fills the buffer's
    // end. Write handle: bytes waiting in buffer.
    uint32_t buffer_pos;
    int fd;  // owned

    // The I/O block the handle was opened with. Its buffers hold this many
    // bytes whatever a later scan does to the record.
    uint32_t io_size;
    // The partition's size when the handle was opened, as its device has it
    // (device_extent): no block is read or written beyond it.
    uint64_t size;
    bool writable;
    // A block could not be written: nothing more is written through the
    // handle, since the stream it was given no longer reaches the device
    // whole.
    bool write_failed;
    // Device position: byte offset of the next block to transfer.
    int64_t position;
    // Write handles: the block that each written block is read back into,
    // aligned for direct I/O; owned.
    uint8_t *scratch;
    // Write handles: the same device opened for direct I/O, so that the
    // read-back comes from the device and not from the page cache; -1 where
    // the device refuses direct I/O (it is then dropped from the cache before
    // being read back). Owned.
    int direct_fd;
};

namespace varnel {

// The length of the block at `at`: an I/O block, or what is left of the
// partition when it ends inside one. A block at or past the end is a whole
// I/O block, which no transfer can move: going there fails as it always has.
inline uint32_t block_length(const blk_handle *handle, int64_t at)
{
    const uint64_t from = static_cast<uint64_t>(at);
    if (from < handle->size && handle->size - from < handle->io_size)
        return static_cast<uint32_t>(handle->size - from);
    return handle->io_size;
}

// The end of `count` blocks from `at`, the last of which may be the short
// last block of the partition. false with errno ENOSPC when the last would
// begin at or past the partition's end.
bool blocks_end(const blk_handle *handle, int64_t at, int64_t count, int64_t *end);

// Releases what a handle owns besides its main descriptor, whose close the
// caller reports. Keeps errno.
void release_handle(blk_handle *handle);

// Reads the block at the handle's position into `destination` and moves
// past it. false after printing why.
bool read_block(blk_handle *handle, uint8_t *destination);

// Writes `length` bytes from `data` at `at`, reads them back from the device
// and compares, trying once more on failure. false after printing why; the
// handle then writes nothing more.
bool write_verified(blk_handle *handle, const uint8_t *data, int64_t at, uint32_t length);

// Writes the block at the handle's position from `data`, verified, and
// moves past it.
bool write_block(blk_handle *handle, const uint8_t *data);

// Writes out the bytes waiting in a write handle's buffer as one block padded
// with zeros to its end. false when that failed, or when an earlier block
// failed.
bool flush(blk_handle *handle);

}  // namespace varnel
