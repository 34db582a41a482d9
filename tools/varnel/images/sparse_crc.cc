// SPDX-License-Identifier: Apache-2.0
#include "images/sparse_crc.h"

#include <zlib.h>

namespace varnel::tool::sparse {

// A run's length reaches zlib whole: it must not be cut to 32 bits where
// the image is larger than 4 GiB.
static_assert(sizeof(z_off_t) >= 8, "build with a 64-bit off_t (_FILE_OFFSET_BITS=64)");

void RunningCrc::add(const void *bytes, size_t length)
{
    crc_ = static_cast<uint32_t>(crc32_z(crc_, static_cast<const Bytef *>(bytes), length));
}

void RunningCrc::add_repeated(const unsigned char pattern[4], uint64_t length)
{
    // The CRC of 2^k copies of the pattern comes from that of 2^(k-1) by
    // combining it with itself, and the run is the sum of the powers of two
    // in its count: some sixty combinations for the longest run.
    uLong power = crc32(0, pattern, 4);
    uint64_t power_length = 4;
    uLong run = 0;
    for (uint64_t count = length / 4; count != 0; count >>= 1) {
        if (count & 1)
            run = crc32_combine(run, power, static_cast<z_off_t>(power_length));
        if (count > 1) {
            power = crc32_combine(power, power, static_cast<z_off_t>(power_length));
            power_length *= 2;
        }
    }
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, run, static_cast<z_off_t>(length)));
}

}  // namespace varnel::tool::sparse
