// SPDX-License-Identifier: Apache-2.0
#include "transfer/page_cache.h"

#include <fcntl.h>

#include <string>

#include "base/errno_guard.h"

namespace varnel::tool {

// Holds a read-only descriptor on the partition's device node and advises the kernel through it to
// drop cached pages. A failed open throws nothing here: forget() then does nothing.
PageCache::PageCache(const Partition &partition) : geometry_{partition.size, partition.io_block}
{
    ErrnoGuard keep;
    // The node the library opens, as it names it.
    std::string node = "/dev/block/";
    node += partition.device;
    node_.reset(open(node.c_str(), O_RDONLY | O_CLOEXEC));
}

void PageCache::forget(uint64_t first, uint64_t count) const
{
    // To posix_fadvise a length of 0 means everything up to the end.
    if (!usable() || count == 0)
        return;
    ErrnoGuard keep;
    posix_fadvise(node_.get(), static_cast<off_t>(geometry_.offset(first)),
                  static_cast<off_t>(geometry_.bytes(first, count)), POSIX_FADV_DONTNEED);
}

}  // namespace varnel::tool
