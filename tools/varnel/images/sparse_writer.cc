// SPDX-License-Identifier: Apache-2.0
#include "images/sparse_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "failure.h"
#include "images/sparse_format.h"

namespace varnel::tool {

using namespace sparse;

namespace {

// RAW chunks are cut at this size, so that a flasher that splits the image
// to fit a device's download buffer finds a boundary often.
constexpr uint64_t kRawChunkBytes = 16 * 1024 * 1024;

// A block repeats one 4-byte pattern when each byte equals the one four
// bytes on.
bool repeats(const unsigned char *block, size_t size)
{
    // Comparing the block with itself shifted by four bytes chains every byte back to the first
    // four: for 4096 bytes, 4092 comparisons prove that the first word fills the block.
    return std::memcmp(block, block + 4, size - 4) == 0;
}

}  // namespace

SparseWriter::SparseWriter(int out, const std::string &name, uint64_t image_size)
    : out_(out), name_(name), image_size_(image_size),
      block_size_(image_size % 4096 == 0 ? 4096 : 1024)
{
    if (image_size % 1024 != 0 || image_size / block_size_ > std::numeric_limits<uint32_t>::max())
        throw Failure("an Android sparse image cannot hold " + std::to_string(image_size) +
                      " bytes: it holds whole KiB, up to 2^32 blocks");
    off_t at = lseek(out, 0, SEEK_CUR);
    if (at < 0) {
        std::string text = name;
        text += " cannot seek: an Android sparse image is written to a file, whose header is "
                "rewritten at the end";
        throw Failure(text);
    }
    // On Linux, pwrite() to a descriptor opened with O_APPEND appends whatever offset it is given,
    // so headers filled in later would land at the end.
    int flags = fcntl(out, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND))
        throw Failure(name + " is open for appending: an Android sparse image rewrites its header");
    // Offsets are absolute in the file, so an image may begin after bytes already there.
    start_ = static_cast<uint64_t>(at);
    end_ = start_ + kFileHeaderSize;
    buffer_.resize(block_size_);
    // The header comes first and counts no chunk until finish() makes it
    // true: an image cut short is refused for its missing chunks.
    unsigned char header[kFileHeaderSize] = {};
    store32(header + kMagicAt, kMagic);
    store16(header + kMajorAt, kMajorVersion);
    store16(header + kMinorAt, kMinorVersion);
    store16(header + kFileHeaderSizeAt, kFileHeaderSize);
    store16(header + kChunkHeaderSizeAt, kChunkHeaderSize);
    store32(header + kBlockSizeAt, block_size_);
    store32(header + kTotalBlocksAt, static_cast<uint32_t>(image_size / block_size_));
    write_at(start_, header, sizeof(header));
}

// Loops until all bytes are out, since pwrite() may write fewer than asked. It leaves the
// descriptor's own position alone.
void SparseWriter::write_at(uint64_t offset, const void *bytes, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (length != 0) {
        ssize_t n = pwrite(out_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of zero sets no errno, so one is supplied for the message.
            if (n == 0)
                errno = ENOSPC;
            throw Failure(with_errno("cannot write " + name_));
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
}

void SparseWriter::add(const void *bytes, size_t length)
{
    // Written as a subtraction because given_ never exceeds image_size_, whereas given_ + length
    // could wrap.
    if (length > image_size_ - given_)
        throw Failure("more than the " + std::to_string(image_size_) + " bytes of the image for " +
                      name_);
    given_ += length;
    const auto *p = static_cast<const unsigned char *>(bytes);
    // With 4096-byte blocks and 1000 bytes buffered, adding 5000 takes 3096 to complete the block
    // and leaves 1904, which end up in the buffer again.
    if (buffered_ != 0) {
        size_t take = std::min(length, block_size_ - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        length -= take;
        if (buffered_ < block_size_)
            return;
        put_block(buffer_.data(), true);
        buffered_ = 0;
    }
    for (; length >= block_size_; p += block_size_, length -= block_size_)
        put_block(p, false);
    // The caller's memory is not ours once this returns.
    flush_pending();
    std::memcpy(buffer_.data(), p, length);
    buffered_ = length;
}

// Extends the open chunk or closes it and starts another. A FILL run only counts blocks until it
// is closed; RAW data is written or queued behind a reserved header.
void SparseWriter::put_block(const unsigned char *block, bool in_buffer)
{
    if (repeats(block, block_size_)) {
        if (chunk_ == Chunk::kFill && std::memcmp(pattern_, block, 4) == 0 &&
            chunk_blocks_ < std::numeric_limits<uint32_t>::max()) {
            chunk_blocks_++;
            return;
        }
        // close_chunk() describes the old chunk from chunk_, pattern_ and chunk_blocks_, so it
        // must run before they change.
        close_chunk();
        chunk_ = Chunk::kFill;
        std::memcpy(pattern_, block, 4);
        chunk_blocks_ = 1;
        return;
    }
    // With 4096-byte blocks a RAW chunk is full at 4096 blocks, with 1024-byte blocks at 16384;
    // this also keeps its byte size within the header's 32 bits.
    if (chunk_ != Chunk::kRaw || chunk_blocks_ == kRawChunkBytes / block_size_) {
        close_chunk();
        chunk_ = Chunk::kRaw;
        chunk_blocks_ = 0;
        // The header is written once the chunk's size is known; its data
        // go after it straight away.
        chunk_header_at_ = end_;
        end_ += kChunkHeaderSize;
    }
    chunk_blocks_++;
    if (in_buffer) {
        // Queued blocks come earlier in the image and end_ does not count them yet, so they go out
        // first.
        flush_pending();
        write_at(end_, block, block_size_);
        end_ += block_size_;
    } else if (pending_ && pending_ + pending_length_ == block) {
        pending_length_ += block_size_;
    } else {
        flush_pending();
        pending_ = block;
        pending_length_ = block_size_;
    }
}

void SparseWriter::flush_pending()
{
    if (pending_length_ != 0) {
        write_at(end_, pending_, pending_length_);
        end_ += pending_length_;
    }
    pending_ = nullptr;
    pending_length_ = 0;
}

void SparseWriter::close_chunk()
{
    // Queued data belongs to the chunk being closed, and end_ must pass it before anything is
    // appended.
    flush_pending();
    unsigned char header[kChunkHeaderSize + kFillPatternSize] = {};
    store32(header + kChunkBlocksAt, chunk_blocks_);
    if (chunk_ == Chunk::kRaw) {
        store16(header + kChunkTypeAt, kChunkRaw);
        store32(header + kChunkTotalSizeAt,
                static_cast<uint32_t>(kChunkHeaderSize + uint64_t{chunk_blocks_} * block_size_));
        // This fills the gap reserved by put_block(), so end_ stays put.
        write_at(chunk_header_at_, header, kChunkHeaderSize);
    } else if (chunk_ == Chunk::kFill) {
        store16(header + kChunkTypeAt, kChunkFill);
        store32(header + kChunkTotalSizeAt, kChunkHeaderSize + kFillPatternSize);
        std::memcpy(header + kChunkHeaderSize, pattern_, kFillPatternSize);
        write_at(end_, header, sizeof(header));
        end_ += sizeof(header);
    } else {
        // No chunk is open before the first block, or at the end of an empty image, and none is
        // counted.
        return;
    }
    chunks_++;
    chunk_ = Chunk::kNone;
}

void SparseWriter::finish()
{
    if (given_ != image_size_)
        throw Failure("only " + std::to_string(given_) + " of the image's " +
                      std::to_string(image_size_) + " bytes for " + name_);
    // The last chunk must be closed before chunks_ is stored, or the count would miss it.
    close_chunk();
    unsigned char count[4];
    store32(count, chunks_);
    write_at(start_ + kTotalChunksAt, count, sizeof(count));
    // Leaves the descriptor just past the image, where sequential writes would have left it.
    if (lseek(out_, static_cast<off_t>(end_), SEEK_SET) < 0)
        throw Failure(with_errno("cannot write " + name_));
}

}  // namespace varnel::tool
