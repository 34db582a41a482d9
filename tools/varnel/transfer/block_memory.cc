// SPDX-License-Identifier: Apache-2.0
#include "transfer/block_memory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure.h"

namespace varnel::tool {

BlockMemory::BlockMemory(size_t size, bool zeroed) : size_(size)
{
    void *memory = nullptr;
    int error =
        posix_memalign(&memory, static_cast<size_t>(sysconf(_SC_PAGESIZE)), size ? size : 1);
    if (error != 0) {
        errno = error;
        throw Failure(with_errno("cannot have " + std::to_string(size) + " bytes of memory"));
    }
    data_ = static_cast<uint8_t *>(memory);
    if (zeroed)
        std::memset(data_, 0, size);
}

BlockMemory::~BlockMemory() { std::free(data_); }

bool all_zero(const uint8_t *bytes, size_t length)
{
    // Each byte equal to the one after it, and the first zero: memcmp runs
    // through that as fast as memory goes.
    return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

}  // namespace varnel::tool
