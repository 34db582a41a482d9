// SPDX-License-Identifier: Apache-2.0
#include "transfer/partition_handle.h"

#include <cerrno>
#include <climits>

#include "failure.h"
#include "output/terminal_text.h"

namespace varnel::tool {

// Moves whole blocks through one library handle, opened for reading or writing by mode. Each
// transfer first steps forward to its block, then leaves block_ just past what it moved, so block_
// has to match the library's own position. Callers must ask for blocks in ascending order. A
// writer should end with close(), which reports a failed finish by throwing; the destructor closes
// what is left without reporting anything.
PartitionHandle::PartitionHandle(const Partition &partition, Mode mode)
    : name_(partition.name),
      whole_offset_(partition.whole_offset), geometry_{partition.size, partition.io_block},
      writable_(mode == Mode::kWrite)
{
    handle_ =
        writable_ ? blk_write_partition(partition.record) : blk_read_partition(partition.record);
    if (!handle_)
        throw Failure(with_errno("cannot open " + for_stream(name_, stderr) +
                                 (writable_ ? " for writing" : "")));
}

PartitionHandle::~PartitionHandle()
{
    if (handle_)
        blk_read_close(handle_);
}

void PartitionHandle::fail(const char *doing, uint64_t block) const
{
    // The byte is counted in the whole partition, not in this piece: block 3 of 4096 bytes in a
    // piece at offset 8192 is byte 20480.
    throw failure_at(doing, name_, whole_offset_ + geometry_.offset(block));
}

void PartitionHandle::skip_to(uint64_t block)
{
    while (block_ < block) {
        // The library counts in int, so a long step is split: 3000000000 blocks go as 2147483647
        // and then 852516353.
        int count = static_cast<int>(std::min<uint64_t>(block - block_, INT_MAX));
        if (blk_skip_blocks(handle_, count) < 0)
            fail("cannot step over", block_);
        block_ += static_cast<uint64_t>(count);
    }
}

void PartitionHandle::read(uint64_t block, uint8_t *buffer)
{
    skip_to(block);
    int length = static_cast<int>(geometry_.length(block));
    if (blk_read_data(handle_, buffer, length) != length)
        fail("cannot read", block);
    block_ = block + 1;
}

void PartitionHandle::write(uint64_t block, const uint8_t *bytes)
{
    skip_to(block);
    unsigned length = geometry_.length(block);
    if (blk_write_data(handle_, bytes, length) != static_cast<int>(length))
        fail("cannot write", block);
    block_ = block + 1;
}

bool PartitionHandle::erase(uint64_t block, uint64_t count)
{
    skip_to(block);
    for (uint64_t done = 0; done < count;) {
        int n = static_cast<int>(std::min<uint64_t>(count - done, INT_MAX));
        if (blk_erase_blocks(handle_, n, nullptr, nullptr) < 0) {
            // Only a refusal of the first part returns false, which promises that nothing was
            // erased. Later on, some blocks are already gone, so the same errno throws.
            if (done == 0 && discards_refused(errno))
                return false;
            fail("cannot erase", block_);
        }
        // Erasing does not move the handle, so it is stepped over the erased blocks here.
        if (blk_skip_blocks(handle_, n) < 0)
            fail("cannot step over", block_);
        block_ += static_cast<uint64_t>(n);
        done += static_cast<uint64_t>(n);
    }
    return true;
}

void PartitionHandle::close()
{
    blk_handle *handle = handle_;
    // Cleared before the close, so that the destructor does not close the handle again when this
    // throws.
    handle_ = nullptr;
    if (!writable_) {
        blk_read_close(handle);
    } else if (blk_write_close(handle) != 0) {
        throw Failure(with_errno("cannot finish writing " + for_stream(name_, stderr)));
    }
}

bool discards_refused(int error) { return error == ENOTTY || error == EOPNOTSUPP; }

Failure failure_at(const char *doing, const std::string &name, uint64_t byte)
{
    std::string what = doing;
    what += ' ';
    what += for_stream(name, stderr);
    what += " at byte ";
    what += std::to_string(byte);
    return Failure(with_errno(what));
}

}  // namespace varnel::tool
