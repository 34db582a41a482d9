// SPDX-License-Identifier: Apache-2.0
// The partition handle and the block transfers behind reading and writing.
#pragma once

#include <cstdint>

#include "partition/partition.h"

struct blk_handle {
    blk_partition *partition;  // not owned
    uint8_t *buffer;           // one I/O block; owned
    // Read handle: offset in buffer of the next byte not yet handed out
    // (io_size when nothing is left). Write handle: bytes waiting in buffer.
    uint32_t buffer_pos;
    int fd;  // owned

    // The I/O block the handle was opened with. Its buffers hold this many
    // bytes whatever a later scan does to the record.
    uint32_t io_size;
    // The partition's size when the handle was opened: no block is read or
    // written beyond it.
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

// Releases what a handle owns besides its main descriptor, whose close the
// caller reports. Keeps errno.
void release_handle(blk_handle *handle);

// Reads one I/O block at the handle's position into `destination` and moves
// past it. false after printing why.
bool read_block(blk_handle *handle, uint8_t *destination);

// Writes `length` bytes from `data` at `at`, reads them back from the device
// and compares, trying once more on failure. false after printing why; the
// handle then writes nothing more.
bool write_verified(blk_handle *handle, const uint8_t *data, int64_t at, uint32_t length);

// Writes one I/O block from `data` at the handle's position, verified, and
// moves past it.
bool write_block(blk_handle *handle, const uint8_t *data);

// Writes out the bytes waiting in a write handle's buffer as one block padded
// with zeros. false when that failed, or when an earlier block failed.
bool flush(blk_handle *handle);

}  // namespace varnel
