// SPDX-License-Identifier: Apache-2.0
// Memory for whole blocks: page-aligned, for direct I/O and because the
// kernel copies into page-aligned memory several times faster than into
// memory a few bytes past a page boundary; not cleared, since every use
// fills what it reads.
#pragma once

#include <cstdint>

namespace varnel {

// A block of `size` bytes with one owner. Blocks of a whole I/O block
// (512 KiB) are kept, a few, when given back, and handed out again: a caller
// that opens and closes handles call after call (a boot message set opens
// two) then pays the page faults of fresh memory, and the allocator's trips
// to the kernel, once instead of every time.
class Block {
public:
    Block() = default;
    Block(Block &&other) noexcept : size_(other.size_), data_(other.release()) {}
    Block &operator=(Block &&other) noexcept
    {
        uint32_t size = other.size_;
        reset(other.release(), size);
        return *this;
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    ~Block() { reset(); }

    // An empty block, with errno ENOMEM, when there is no memory.
    static Block take(uint32_t size);
    // Gives back a block released earlier; keeps errno.
    static void give(uint8_t *data, uint32_t size);

    uint8_t *get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }
    // Hands the block to the caller, who gives it back with give().
    uint8_t *release()
    {
        uint8_t *p = data_;
        data_ = nullptr;
        return p;
    }
    // Gives back what the block holds and takes `data` of `size` bytes.
    void reset(uint8_t *data = nullptr, uint32_t size = 0)
    {
        give(data_, size_);
        data_ = data;
        size_ = size;
    }

private:
    uint32_t size_ = 0;
    uint8_t *data_ = nullptr;
};

}  // namespace varnel
