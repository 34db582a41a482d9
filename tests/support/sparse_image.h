// SPDX-License-Identifier: Apache-2.0
// A small writer of Android sparse images for the tests, for what img2simg
// does not make: FILL chunks of any pattern, CRC32 chunks and
// image_checksum, other block sizes, longer headers, the pieces of a split
// image, and every malformed image, field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

class SparseImage {
public:
    static constexpr uint16_t kRaw = 0xcac1;
    static constexpr uint16_t kFill = 0xcac2;
    static constexpr uint16_t kDontCare = 0xcac3;
    static constexpr uint16_t kCrc32 = 0xcac4;

    explicit SparseImage(uint32_t blk_sz = 4096) : block_size(blk_sz) {}

    // Chunks, each after the last. `bytes` of raw() is a whole number of
    // blocks; the pattern of fill() is the 4 bytes as they lie in the file.
    SparseImage &raw(std::string_view bytes);
    SparseImage &fill(std::string_view pattern, uint32_t blocks);
    SparseImage &dont_care(uint32_t blocks);
    // A CRC32 chunk: the CRC32 of the image so far (DONT_CARE as zeros),
    // or the value given.
    SparseImage &crc32(std::optional<uint32_t> value = std::nullopt);
    // Any chunk, for malformed ones: its header's fields and what follows.
    SparseImage &chunk(uint16_t type, uint32_t blocks, uint32_t total_size, std::string_view body);

    // The file, and where in it chunk `i` (from 0) begins.
    std::string bytes() const;
    uint64_t chunk_offset(size_t i) const;
    // The image it describes, DONT_CARE as zeros.
    std::string image() const;
    // The CRC32 of image().
    uint32_t image_crc() const;

    // The file header's fields; what is not set is what the chunks make
    // true (total_blks, total_chunks). Header sizes larger than 28 and 12
    // are padded with bytes of 0xa5, which a reader must pass over.
    uint16_t major = 1;
    uint16_t minor = 0;
    uint16_t file_header_size = 28;
    uint16_t chunk_header_size = 12;
    uint32_t block_size;
    std::optional<uint32_t> total_blocks;
    std::optional<uint32_t> total_chunks;
    uint32_t image_checksum = 0;

private:
    struct Chunk {
        uint16_t type;
        uint32_t blocks;
        std::optional<uint32_t> total_size;
        std::string body;
    };
    std::vector<Chunk> chunks_;
};

}  // namespace vt
