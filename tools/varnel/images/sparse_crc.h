// SPDX-License-Identifier: Apache-2.0
// The CRC32 (zlib's) of an Android sparse image's data as it comes, in which
// a run of one 4-byte pattern (a FILL, or zeros for DONT_CARE) costs the
// same however long it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::tool::sparse {

class RunningCrc {
public:
    uint32_t value() const { return crc_; }
    void add(const void *bytes, size_t length);
    // `length` bytes of `pattern` repeated, from its first byte; `length`
    // is a multiple of 4.
    void add_repeated(const unsigned char pattern[4], uint64_t length);

private:
    uint32_t crc_ = 0;
};

}  // namespace varnel::tool::sparse
