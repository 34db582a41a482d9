// SPDX-License-Identifier: Apache-2.0
// Memory for whole I/O blocks, as the tool hands them to the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::tool {

// `size` bytes, page-aligned, with one owner: the kernel copies into and
// out of page-aligned memory fastest, and the library writes whole blocks
// straight from it.
class BlockMemory {
public:
    // Throws Failure when there is no memory. `zeroed`: cleared, else as
    // the allocator left it (every use fills what it reads).
    explicit BlockMemory(size_t size, bool zeroed = false);
    BlockMemory(const BlockMemory &) = delete;
    BlockMemory &operator=(const BlockMemory &) = delete;
    ~BlockMemory();

    uint8_t *get() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *data_ = nullptr;
    size_t size_;
};

// Whether the `length` bytes at `bytes` are all zero.
bool all_zero(const uint8_t *bytes, size_t length);

}  // namespace varnel::tool
