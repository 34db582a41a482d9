// SPDX-License-Identifier: Apache-2.0
// A partition as write, read, verify and erase move it: the pieces it is
// made of, in order, each a partition of the library's with I/O blocks of
// its own (its last short where it ends inside one). A physical partition,
// or a logical one of one extent, is one piece; a logical partition of
// several extents has one for each extent, the image's bytes [start,
// start + size) going to the piece that begins at `start`. Its I/O blocks
// are its pieces', one piece's after the other's, and its first I/O block
// is the first piece's first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/partition_table.h"
#include "transfer/block_writer.h"
#include "transfer/partition_handle.h"

namespace varnel::tool {

struct Piece {
    // Named as the whole, with its offset in the whole (whole_offset).
    Partition partition;
    // Where zeros are made by punching holes: the descriptor of the
    // piece's own bytes, at its own offsets (an image file, a loop device
    // over part of one); -1 where the library's discard makes them.
    int punch_fd = -1;
    // A zero extent of a logical partition's: no byte of it lies on super.
    bool zeros = false;

    Geometry geometry() const { return {partition.size, partition.io_block}; }
    uint64_t start() const { return partition.whole_offset; }
    uint64_t end() const { return partition.whole_offset + partition.size; }
    // How zeros are made on it, once `refused` (a piece before refused
    // discards or holes): then written.
    ZeroPlan zero_plan(bool refused) const;
};

struct Pieces {
    // As messages name it, and its size: the sum of its pieces'.
    std::string name;
    uint64_t size = 0;
    std::vector<Piece> pieces;

    // A partition of one piece, which is itself.
    static Pieces one(const Partition &partition, int punch_fd = -1);

    const Piece &first() const { return pieces.front(); }
    // The piece whose disk is locked for the whole: the first that lies on
    // it (every extent but a zero extent lies on super's), else the first.
    const Piece &on_disk() const;
    // Its I/O blocks, every piece's in turn.
    uint64_t blocks() const;
    // The bytes of its first `count` I/O blocks.
    uint64_t bytes_of_blocks(uint64_t count) const;
    // The largest I/O block of its pieces: the room a buffer of one needs.
    uint32_t largest_io_block() const;
};

}  // namespace varnel::tool
