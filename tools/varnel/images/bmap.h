// SPDX-License-Identifier: Apache-2.0
// Block maps: the files, beside a raw image, that tell which of its blocks
// hold data (the mapped ranges, each with a digest of its bytes) and which
// are holes, which a writer may step over. Read from XML with expat,
// written in version 2.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/digest.h"

namespace varnel::tool {

// Blocks [first, last] of a map, both counted.
struct BmapRange {
    uint64_t first;
    uint64_t last;
    // What the map gives for the range's bytes; a map made without
    // checksums gives none.
    std::optional<DigestValue> digest;
};

// "FIRST-LAST", or the block's number for a range of one, as maps write
// them.
std::string range_text(const BmapRange &range);

struct BlockMap {
    // The format's version as the map gives it: "2.0", "1.3".
    std::string version;
    uint64_t image_size = 0;
    uint32_t block_size = 0;
    uint64_t blocks_count = 0;
    uint64_t mapped_count = 0;
    DigestKind checksum = DigestKind::kSha256;
    // In order, none overlapping, each inside the image.
    std::vector<BmapRange> ranges;

    // The image's bytes a range covers: its last block may end short,
    // with the image.
    uint64_t offset(const BmapRange &range) const { return range.first * block_size; }
    uint64_t end(const BmapRange &range) const
    {
        uint64_t end = (range.last + 1) * block_size;
        return end < image_size ? end : image_size;
    }
};

// The most bytes of a map the tool reads: the ranges of an image
// fragmented into hundreds of thousands of pieces.
constexpr size_t kMostBmapBytes = 64 << 20;

// Reads the map whose file holds `text`, named `name` in the messages.
// Versions 1.x (SHA-1, or the ChecksumType given) and 2.x; a map that
// contradicts itself, or whose own checksum (BmapFileChecksum, or
// BmapFileSHA1) does not match, is refused. Throws Failure, naming the map
// and the line.
BlockMap parse_block_map(std::string_view text, const std::string &name);

// The file of `map` in version 2.0, its digests of the map's kind, with
// its own BmapFileChecksum.
std::string block_map_text(const BlockMap &map);

// A map made as an image is read: its blocks in order, each mapped (its
// bytes in the range's SHA-256) or not.
class BlockMapBuilder {
public:
    // Throws Failure where libcrypto cannot compute SHA-256.
    BlockMapBuilder(uint64_t image_size, uint32_t block_size);
    // The next block, `length` bytes (the image's last may be short).
    // Throws Failure.
    void add(const void *bytes, size_t length, bool mapped);
    // The map, once every block has been added. Throws Failure.
    BlockMap finish();

private:
    void close_range();

    BlockMap map_;
    Digest digest_;
    uint64_t next_ = 0;
    bool open_ = false;
};

}  // namespace varnel::tool
