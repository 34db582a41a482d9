// SPDX-License-Identifier: Apache-2.0
// The Android sparse image's layout, shared by its parser and its writer:
// a file header, then chunks, each a header and what its type says
// follows. Every field is little-endian, whatever the machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::tool::sparse {

constexpr uint32_t kMagic = 0xed26ff3a;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kMinorVersion = 0;

// The smallest headers; an image may declare larger ones, whose extra bytes
// a reader passes over.
constexpr size_t kFileHeaderSize = 28;
constexpr size_t kChunkHeaderSize = 12;

// Where each field of the file header lies.
constexpr size_t kMagicAt = 0;
constexpr size_t kMajorAt = 4;
constexpr size_t kMinorAt = 6;
constexpr size_t kFileHeaderSizeAt = 8;
constexpr size_t kChunkHeaderSizeAt = 10;
constexpr size_t kBlockSizeAt = 12;
constexpr size_t kTotalBlocksAt = 16;
constexpr size_t kTotalChunksAt = 20;
constexpr size_t kImageChecksumAt = 24;

// Where each field of a chunk header lies.
constexpr size_t kChunkTypeAt = 0;
constexpr size_t kChunkBlocksAt = 4;
constexpr size_t kChunkTotalSizeAt = 8;

constexpr uint16_t kChunkRaw = 0xcac1;
constexpr uint16_t kChunkFill = 0xcac2;
constexpr uint16_t kChunkDontCare = 0xcac3;
constexpr uint16_t kChunkCrc32 = 0xcac4;

// What follows a FILL chunk's header (its pattern) and a CRC32 chunk's (its
// checksum).
constexpr size_t kFillPatternSize = 4;
constexpr size_t kCrc32Size = 4;

inline uint16_t load16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t load32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store16(unsigned char *p, uint16_t value)
{
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

inline void store32(unsigned char *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace varnel::tool::sparse
