// SPDX-License-Identifier: Apache-2.0
// A partition's blocks read from its device in large requests with direct
// I/O: none of them goes into the page cache, whose fresh pages cost more
// than the read itself in a guest whose host backs each page only when it
// is first touched, and no cache answers for the device. Where the node
// takes no direct I/O (a file system that refuses O_DIRECT, a range it will
// not align), each read drops the cache's copy of its range first and goes
// through the cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "devices/partition_table.h"
#include "transfer/page_cache.h"
#include "transfer/partition_handle.h"

namespace varnel::tool {

class DeviceRead {
public:
    // Opens the partition's node; throws Failure where it cannot be opened
    // at all.
    explicit DeviceRead(const Partition &partition);
    DeviceRead(const DeviceRead &) = delete;
    DeviceRead &operator=(const DeviceRead &) = delete;

    // The memory a read of up to `bytes` bytes needs: the whole pages it
    // touches, wherever it begins.
    static size_t room(uint64_t bytes);
    // Reads blocks [first, first + count) into `buffer` (page-aligned, of
    // room() for their bytes) and returns where the first begins in it.
    // From any thread. Throws Failure naming the byte the read began at.
    const uint8_t *read(uint64_t first, uint64_t count, uint8_t *buffer) const;

    const Geometry &geometry() const { return geometry_; }

private:
    // Whether the direct read went; false, with nothing thrown, where the
    // node refuses it.
    bool read_direct(uint64_t begin, uint64_t end, uint8_t *buffer) const;
    [[noreturn]] void fail(uint64_t begin) const;

    std::string name_;
    uint64_t whole_offset_;
    Geometry geometry_;
    UniqueFd direct_;
    PageCache cache_;
    // Once refused, every read goes through the cache.
    mutable std::atomic<bool> refused_{false};
};

}  // namespace varnel::tool
