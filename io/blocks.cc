#include "io/blocks.h"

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

uint8_t *kept[kKept];

}  // namespace

Block Block::take(uint32_t size)
{
    Block block;
    if (size == kMaxIoBlock) {
        for (uint8_t *&slot : kept) {
            if (slot) {
                block.data_ = slot;
                block.size_ = size;
                slot = nullptr;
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
        for (uint8_t *&slot : kept) {
            if (!slot) {
                slot = data;
                return;
            }
        }
    }
    ErrnoGuard keep;
    std::free(data);
}

}  // namespace varnel
