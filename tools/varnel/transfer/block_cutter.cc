// SPDX-License-Identifier: Apache-2.0
#include "transfer/block_cutter.h"

#include <algorithm>
#include <cstring>

#include "failure.h"
#include "output/human_size.h"
#include "output/terminal_text.h"
#include "transfer/block_memory.h"

namespace varnel::tool {

// Cuts the source's extents into runs, one for each call of next(), which starts at a block
// boundary. A zero or open extent that covers whole blocks is counted as one run without touching
// the buffer; any other block is put together there from as many extents as it takes. left_
// carries what remains of the current extent from one call to the next.
BlockCutter::BlockCutter(Source &source, const Geometry &geometry, std::string source_name,
                         std::string partition_name, uint64_t partition_size)
    : source_(source), geometry_(geometry), source_name_(std::move(source_name)),
      partition_name_(std::move(partition_name)), partition_size_(partition_size)
{
    // Room for every open stretch a block of sparse blocks of 1 KiB can
    // hold, so that no block needs more.
    open_.reserve(geometry.io_block / 2048 + 1);
}

bool BlockCutter::extent()
{
    // A loop, since an extent may be empty or a short read may have set left_ to 0. ended_ keeps
    // later calls from asking the source again.
    while (left_ == 0) {
        if (ended_)
            return false;
        if (!source_.next(&extent_)) {
            ended_ = true;
            source_.finish();
            return false;
        }
        left_ = extent_.length;
    }
    return true;
}

size_t BlockCutter::read(uint8_t *into, size_t length)
{
    size_t done = 0;
    while (done < length) {
        size_t n = source_.read_data(into + done, length - done);
        if (n == 0) {
            // A stream's last extent says more than it holds: the image
            // ends here.
            left_ = 0;
            return done;
        }
        done += n;
    }
    left_ -= done;
    return done;
}

void BlockCutter::too_long() const
{
    throw Failure(source_name_ + " goes on past the end of " + for_stream(partition_name_, stderr) +
                  ", which holds " + exact_size(partition_size_));
}

bool BlockCutter::next(BlockRun *run, uint8_t *buffer)
{
    if (!extent())
        return false;
    const uint64_t blocks = geometry_.blocks();
    const uint64_t first = next_block_;
    // The partition is full. A data extent may still claim bytes its stream lacks, so one byte is
    // tried: none there, and no extent after it, is a proper end.
    if (first >= blocks) {
        uint8_t probe;
        if (extent_.kind == Extent::Kind::kData && read(&probe, 1) == 0 && !extent())
            return false;
        too_long();
    }

    const uint32_t length = geometry_.length(first);
    if (extent_.kind != Extent::Kind::kData && left_ >= length) {
        // Whole blocks of zeros or of nothing at all: counted, never filled.
        uint64_t count = std::min<uint64_t>(left_ / geometry_.io_block, blocks - first);
        // The division leaves out a shorter last block. With blocks of 4096, the last of 1024, and
        // 9216 bytes left, it gives 2; the 1024 over cover the last block, so 3.
        if (first + count < blocks &&
            geometry_.length(first + count) <= left_ - geometry_.bytes(first, count))
            count++;
        uint64_t bytes = geometry_.bytes(first, count);
        *run = {extent_.kind == Extent::Kind::kZero ? BlockRun::Kind::kZero : BlockRun::Kind::kOpen,
                first, count, geometry_.length(first + count - 1), false};
        left_ -= bytes;
        position_ += bytes;
        next_block_ += count;
        return true;
    }

    open_.clear();
    uint32_t at = 0;
    bool data = false, zero = false;
    while (at < length && extent()) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - at, left_));
        switch (extent_.kind) {
        case Extent::Kind::kData:
            n = static_cast<uint32_t>(read(buffer + at, n));
            data = data || n > 0;
            break;
        case Extent::Kind::kZero:
            std::memset(buffer + at, 0, n);
            zero = true;
            left_ -= n;
            break;
        case Extent::Kind::kDontCare:
            std::memset(buffer + at, 0, n);
            // Neighbouring open extents become one span: 1024 bytes at 0 and 1024 at 1024 give {0,
            // 2048}.
            if (!open_.empty() && open_.back().offset + open_.back().length == at)
                open_.back().length += n;
            else
                open_.push_back({at, n});
            left_ -= n;
            break;
        }
        at += n;
        position_ += n;
    }
    // The last extent promised data but its stream had ended on the block boundary: there is no
    // block to give.
    if (at == 0)
        return false;
    std::memset(buffer + at, 0, length - at);
    // One stretch of zeros makes an otherwise open block kZero, its open parts filled with zeros
    // too; kOpen needs every covered byte open.
    BlockRun::Kind kind = data && !all_zero(buffer, length) ? BlockRun::Kind::kData
                          : data || zero                    ? BlockRun::Kind::kZero
                                                            : BlockRun::Kind::kOpen;
    *run = {kind, first, 1, at, true};
    next_block_++;
    return true;
}

}  // namespace varnel::tool
