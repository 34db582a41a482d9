// SPDX-License-Identifier: Apache-2.0
#include "io/blocks.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/errno_guard.h"
#include "partition/partition.h"

namespace varnel {
namespace {

constexpr size_t kAlignment = 4096;
// Enough for the handles a caller has open at once in the usual flows: a
// read handle and a write handle with its read-back block, and an image.
constexpr int kKept = 4;

// Handles on different partitions may be used from different threads at
// once, and share nothing but this: a slot changes hands in one atomic step,
// so a block is only ever handed to one taker.
std::atomic<uint8_t *> kept[kKept];

}  // namespace

Block Block::take(uint32_t size)
{
    Block block;
    if (size == kMaxIoBlock) {
        for (std::atomic<uint8_t *> &slot : kept) {
            // An empty slot is passed by without writing to it.
            if (!slot.load(std::memory_order_relaxed))
                continue;
            if (uint8_t *data = slot.exchange(nullptr, std::memory_order_acquire)) {
                block.data_ = data;
                block.size_ = size;
                return block;
            }
        }
    }
    void *p = nullptr;
    if (posix_memalign(&p, kAlignment, size ? size : 1) != 0) {
        errno = ENOMEM;
        return block;
    }
    block.data_ = static_cast<uint8_t *>(p);
    block.size_ = size;
    return block;
}

void Block::give(uint8_t *data, uint32_t size)
{
    if (!data)
        return;
    if (size == kMaxIoBlock) {
        for (std::atomic<uint8_t *> &slot : kept) {
            uint8_t *empty = nullptr;
            if (slot.compare_exchange_strong(empty, data, std::memory_order_release,
                                             std::memory_order_relaxed))
                return;
        }
    }
    ErrnoGuard keep;
    std::free(data);
}

}  // namespace varnel
