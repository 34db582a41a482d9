// SPDX-License-Identifier: Apache-2.0
// A partition as the tool moves it: whole I/O blocks through the library's
// handles, each block named by its number.
#pragma once

#include <cstdint>
#include <string>

#include "devices/partition_table.h"
#include "failure.h"
#include "varnel.h"

namespace varnel::tool {

// The blocks a handle moves: I/O blocks from the partition's start, the
// last short where the partition ends inside one.
struct Geometry {
    uint64_t size;      // bytes
    uint32_t io_block;  // bytes

    uint64_t blocks() const { return io_block ? (size + io_block - 1) / io_block : 0; }
    uint64_t offset(uint64_t block) const { return block * io_block; }
    uint32_t length(uint64_t block) const
    {
        uint64_t at = offset(block);
        return at >= size || size - at >= io_block ? io_block : static_cast<uint32_t>(size - at);
    }
    // The bytes of blocks [first, first + count).
    uint64_t bytes(uint64_t first, uint64_t count) const
    {
        return count == 0 ? 0
                          : offset(first + count - 1) + length(first + count - 1) - offset(first);
    }
};

// One handle of the library's, owned: closed when it goes (a write handle
// never holds bytes waiting then, since only whole blocks are handed to
// it). Handles only move forward. Each failure throws Failure with the
// library's errno, naming the partition and the byte where it happened.
class PartitionHandle {
public:
    enum class Mode { kRead, kWrite };
    PartitionHandle(const Partition &partition, Mode mode);
    PartitionHandle(const PartitionHandle &) = delete;
    PartitionHandle &operator=(const PartitionHandle &) = delete;
    ~PartitionHandle();

    const Geometry &geometry() const { return geometry_; }
    // The block the next transfer begins at.
    uint64_t block() const { return block_; }

    // Steps forward to `block`, transferring nothing.
    void skip_to(uint64_t block);
    // Reads block `block`, at or after block(), whole into `buffer`.
    void read(uint64_t block, uint8_t *buffer);
    // Writes block `block`, at or after block(), from `bytes`, verified.
    void write(uint64_t block, const uint8_t *bytes);
    // Erases `count` blocks from `block` by discard, and steps over them.
    // false, with nothing erased and errno telling why, when the device
    // refuses discards (ENOTTY, EOPNOTSUPP).
    bool erase(uint64_t block, uint64_t count);
    // Closes the handle; for a write handle, the close's failure throws.
    void close();

    // Throws the failure of `doing` ("cannot write") at block `block`,
    // with errno.
    [[noreturn]] void fail(const char *doing, uint64_t block) const;

private:
    std::string name_;
    uint64_t whole_offset_;
    Geometry geometry_;
    blk_handle *handle_ = nullptr;
    bool writable_;
    uint64_t block_ = 0;
};

// Whether a failed erase's errno says that the device takes no discards.
bool discards_refused(int error);

// The failure of `doing` ("cannot read") on the partition `name` at byte
// `byte` of it, with errno: as every transfer of the partition's says it.
Failure failure_at(const char *doing, const std::string &name, uint64_t byte);

}  // namespace varnel::tool
