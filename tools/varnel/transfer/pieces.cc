// SPDX-License-Identifier: Apache-2.0
#include "transfer/pieces.h"

#include <algorithm>

namespace varnel::tool {

// Chooses how zeros are made on one piece, and adds up blocks and bytes over a partition's pieces,
// each counted with its own I/O block size because sizes may differ between pieces.
ZeroPlan Piece::zero_plan(bool refused) const
{
    if (refused)
        return {ZeroMethod::kWrite, -1, true};
    if (punch_fd >= 0)
        return {ZeroMethod::kPunch, punch_fd};
    return {ZeroMethod::kDiscard};
}

Pieces Pieces::one(const Partition &partition, int punch_fd)
{
    Pieces whole{partition.name, partition.size, {{partition, punch_fd}}};
    // The partition is now the whole itself, so its bytes and messages count from 0.
    whole.pieces.front().partition.whole_offset = 0;
    return whole;
}

const Piece &Pieces::on_disk() const
{
    for (const Piece &piece : pieces) {
        if (!piece.zeros)
            return piece;
    }
    return first();
}

uint64_t Pieces::blocks() const
{
    uint64_t count = 0;
    for (const Piece &piece : pieces)
        count += piece.geometry().blocks();
    return count;
}

uint64_t Pieces::bytes_of_blocks(uint64_t count) const
{
    uint64_t bytes = 0;
    for (const Piece &piece : pieces) {
        const Geometry geometry = piece.geometry();
        // Takes whole pieces in order until the count runs out: for pieces of 3 and 5 blocks, a
        // count of 4 takes 3 and then 1.
        const uint64_t taken = std::min(count, geometry.blocks());
        bytes += geometry.bytes(0, taken);
        count -= taken;
    }
    return bytes;
}

uint32_t Pieces::largest_io_block() const
{
    uint32_t largest = 0;
    for (const Piece &piece : pieces)
        largest = std::max(largest, piece.partition.io_block);
    return largest;
}

}  // namespace varnel::tool
