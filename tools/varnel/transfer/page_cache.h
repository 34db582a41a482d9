// SPDX-License-Identifier: Apache-2.0
// The page cache of a partition's node, which the tool can ask to let a
// partition's blocks go: the next read of them through a handle then
// reaches the device, as a check of what the device holds must.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "devices/partition_table.h"
#include "transfer/partition_handle.h"

namespace varnel::tool {

// The node the library opens for `partition`, as it names it.
std::string partition_node(const Partition &partition);

class PageCache {
public:
    // Opens the partition's node for the cache's advice; where it cannot
    // be opened, usable() is false.
    explicit PageCache(const Partition &partition);

    bool usable() const { return node_.get() >= 0; }
    // The node, opened for reading through the cache.
    int fd() const { return node_.get(); }
    // Lets the cache's copies of blocks [first, first + count) go.
    void forget(uint64_t first, uint64_t count) const;

private:
    Geometry geometry_;
    UniqueFd node_;
};

}  // namespace varnel::tool
