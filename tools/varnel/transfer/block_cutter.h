// SPDX-License-Identifier: Apache-2.0
// An image cut into a partition's I/O blocks: what each block of the
// partition must hold, from the image's extents, in order. Writing and
// verifying both take their blocks from here, and so can several writers
// that share one image, each given the blocks of its region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "images/source.h"
#include "transfer/partition_handle.h"

namespace varnel::tool {

// Blocks that the image says the same of, one after another.
struct BlockRun {
    enum class Kind {
        kData,  // one block, its bytes in the buffer
        kZero,  // all zeros (what the image leaves open in them may be zeros too)
        kOpen,  // all left open (DONT_CARE) by the image
    };
    Kind kind;
    uint64_t first;  // block number
    uint64_t count;  // 1 for kData
    // Bytes of the last block that the image covers, from its start: its
    // length, but where the image ends inside it.
    uint32_t image_bytes;
    // One block whose bytes are in the buffer: kData always, and any block
    // that is not all of one extent (the image's last, when it ends inside
    // it, among them).
    bool in_buffer;

    // The image's bytes over the run: where the image ends inside its last
    // block, the rest of that block is the partition's, not the image's.
    uint64_t bytes(const Geometry &geometry) const
    {
        return geometry.offset(first + count - 1) - geometry.offset(first) + image_bytes;
    }
};

// A stretch of one block, in bytes from the block's start.
struct Span {
    uint32_t offset;
    uint32_t length;
};

class BlockCutter {
public:
    // `source_name`, `partition_name` and `partition_size` are for
    // messages: a piece of a partition (transfer/pieces.h) is cut as a
    // partition of its own, and the last piece's cutter is the one to find
    // the image going on past the whole.
    BlockCutter(Source &source, const Geometry &geometry, std::string source_name,
                std::string partition_name, uint64_t partition_size);

    // The next run; a block's bytes into `buffer` (an I/O block's room),
    // with zeros where the image leaves them open or has ended. false once
    // the image has ended, after its checks (Source::finish) passed.
    // Throws Failure: the source's, or when the image goes on past the
    // partition's end.
    bool next(BlockRun *run, uint8_t *buffer);
    // The block the next run begins at.
    uint64_t next_block() const { return next_block_; }
    // Bytes of the image cut so far.
    uint64_t image_end() const { return position_; }
    // Where the last single block's bytes are left open by the image,
    // which a comparison must pass over.
    const std::vector<Span> &open_spans() const { return open_; }

private:
    // The extent that goes on at position_, fetched when the last is used
    // up; false once the image has ended.
    bool extent();
    // Up to `length` bytes of the current data extent into `into`: fewer
    // where a stream ends.
    size_t read(uint8_t *into, size_t length);
    [[noreturn]] void too_long() const;

    Source &source_;
    Geometry geometry_;
    std::string source_name_;
    std::string partition_name_;
    uint64_t partition_size_;
    Extent extent_{};
    uint64_t left_ = 0;  // bytes of extent_ not yet cut
    bool ended_ = false;
    uint64_t position_ = 0;
    uint64_t next_block_ = 0;
    std::vector<Span> open_;
};

}  // namespace varnel::tool
