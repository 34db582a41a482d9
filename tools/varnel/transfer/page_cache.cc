// SPDX-License-Identifier: Apache-2.0
#include "transfer/page_cache.h"

#include <fcntl.h>

#include "base/errno_guard.h"

namespace varnel::tool {

// Advises the kernel, through a read-only descriptor on a partition's /dev/block node, to drop its
// cached copies of chosen blocks.
std::string partition_node(const Partition &partition) { return "/dev/block/" + partition.device; }

PageCache::PageCache(const Partition &partition) : geometry_{partition.size, partition.io_block}
{
    ErrnoGuard keep;
    node_.reset(open(partition_node(partition).c_str(), O_RDONLY | O_CLOEXEC));
}

void PageCache::forget(uint64_t first, uint64_t count) const
{
    if (!usable() || count == 0)
        return;
    ErrnoGuard keep;
    // The result is ignored because this is only advice: pages not yet written back, for one, stay
    // cached.
    posix_fadvise(node_.get(), static_cast<off_t>(geometry_.offset(first)),
                  static_cast<off_t>(geometry_.bytes(first, count)), POSIX_FADV_DONTNEED);
}

}  // namespace varnel::tool
