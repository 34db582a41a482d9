// SPDX-License-Identifier: Apache-2.0
#include "images/sparse_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "images/sparse_format.h"

namespace varnel::tool::sparse {
namespace {

// A field in hexadecimal, as wide as it is.
std::string hex(uint32_t value, int digits = 8)
{
    // The longest result is "0x", eight digits and the terminating null, 11 bytes in all.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

// Called only once next() has refused unknown types, so what is left for the default is CRC32.
const char *type_name(uint16_t type)
{
    switch (type) {
    case kChunkRaw:
        return "RAW";
    case kChunkFill:
        return "FILL";
    case kChunkDontCare:
        return "DONT_CARE";
    default:
        return "CRC32";
    }
}

// Serves both as the pattern DONT_CARE stretches are summed with and as what tells a FILL of zeros
// from another.
constexpr unsigned char kZeros[4] = {};

}  // namespace

// Builds the failure without throwing it, so that code outside the parser can throw one in the
// same form, such as "a.img at offset 12: ...".
Failure malformed(const std::string &name, uint64_t offset, const std::string &what)
{
    std::string text = name;
    text += " at offset ";
    text += std::to_string(offset);
    text += ": ";
    text += what;
    return Failure(text);
}

// Never returns: the checks below rely on this and go on as if what they tested holds.
void Parser::fail(uint64_t offset, const std::string &what) const
{
    throw malformed(input_.name(), offset, what);
}

void Parser::ended_inside(const char *what) const
{
    std::string text = "the input ends inside ";
    text += what;
    fail(position_, text);
}

void Parser::read_exactly(void *buffer, size_t length, const char *what)
{
    size_t got = input_.read(buffer, length);
    // Counted before the length is checked, so that a failure names the offset where the input
    // really ended.
    position_ += got;
    if (got < length)
        ended_inside(what);
}

void Parser::skip_exactly(uint64_t length, const char *what)
{
    uint64_t got = input_.skip(length);
    position_ += got;
    if (got < length)
        ended_inside(what);
}

// Reads and checks the whole file header, and leaves the input at the first chunk header. Each
// check names the offset of the field it refuses.
Parser::Parser(Input &input, bool check_crc, Ending ending)
    : input_(input), check_crc_(check_crc), ending_(ending)
{
    unsigned char h[kFileHeaderSize];
    size_t got = input_.read(h, sizeof(h));
    position_ = got;
    // An input of under 4 bytes gets 0 here, which fails as a wrong magic; the bytes of `h` past
    // `got` were never set.
    uint32_t magic = got >= 4 ? load32(h + kMagicAt) : 0;
    if (magic != kMagic)
        fail(kMagicAt, "no Android sparse image (its magic is not " + hex(kMagic) + ")");
    // Comes after the magic, so that a short file of another kind is told to be no sparse image
    // rather than one cut short.
    if (got < sizeof(h))
        ended_inside("the file header");
    uint16_t major = load16(h + kMajorAt);
    uint16_t minor = load16(h + kMinorAt);
    header_.file_header_size = load16(h + kFileHeaderSizeAt);
    header_.chunk_header_size = load16(h + kChunkHeaderSizeAt);
    header_.block_size = load32(h + kBlockSizeAt);
    header_.total_blocks = load32(h + kTotalBlocksAt);
    header_.total_chunks = load32(h + kTotalChunksAt);
    header_.image_checksum = load32(h + kImageChecksumAt);
    if (major != kMajorVersion)
        fail(kMajorAt, "major version " + std::to_string(major) + ", where only 1 is known");
    if (minor != kMinorVersion)
        fail(kMinorAt, "minor version " + std::to_string(minor) + ", where only 0 is known");
    if (header_.file_header_size < kFileHeaderSize)
        fail(kFileHeaderSizeAt, "file_hdr_sz " + std::to_string(header_.file_header_size) +
                                    " is smaller than the header's 28 bytes");
    if (header_.chunk_header_size < kChunkHeaderSize)
        fail(kChunkHeaderSizeAt, "chunk_hdr_sz " + std::to_string(header_.chunk_header_size) +
                                     " is smaller than a chunk header's 12 bytes");
    // A multiple of 4 lets each FILL and DONT_CARE stretch hold whole 4-byte patterns, as
    // add_repeated() requires.
    if (header_.block_size == 0 || header_.block_size % 4 != 0)
        fail(kBlockSizeAt,
             "blk_sz " + std::to_string(header_.block_size) + " is not a positive multiple of 4");
    // Offsets into the image are signed 64-bit where they meet the CRC's
    // combining and the kernel's off_t: an image larger than that describes
    // no device, and every chunk lies inside it, so each chunk's length fits
    // too.
    if (static_cast<uint64_t>(header_.total_blocks) * header_.block_size >
        static_cast<uint64_t>(INT64_MAX))
        fail(kTotalBlocksAt, "total_blks " + std::to_string(header_.total_blocks) + " of blk_sz " +
                                 std::to_string(header_.block_size) + " make more than 2^63 bytes");
    // A later version may lengthen the headers; what it adds is not ours
    // to read.
    skip_exactly(header_.file_header_size - kFileHeaderSize, "the file header");
    // 0 in the header stands for no checksum; next() also sets this when it meets a CRC32 chunk.
    carries_crc_ = header_.image_checksum != 0;
}

// Reads chunks until one gives an extent: CRC32 chunks and those of no blocks are dealt with
// inside the loop and never reach the caller.
bool Parser::next(Extent *extent)
{
    // Must come before `data_` is reset, since it tells by `data_` whether unread bytes still lie
    // ahead of the next chunk header.
    skip_data();
    data_ = Data::kNone;
    if (ended_)
        return false;
    const uint64_t block_size = header_.block_size;
    for (;;) {
        // The header's count of chunks ends the image, not the input's end; the blocks must then
        // add up too.
        if (chunks_ == header_.total_chunks) {
            if (blocks_ != header_.total_blocks)
                fail(position_, "the chunks end at block " + std::to_string(blocks_) +
                                    " of total_blks " + std::to_string(header_.total_blocks) +
                                    ": the image is cut short");
            // A one-byte read tells whether anything follows. `position_` is not moved by it, so
            // the failure names the first byte too many.
            unsigned char more;
            if (input_.read(&more, 1) != 0)
                fail(position_, "bytes follow the last of total_chunks " +
                                    std::to_string(header_.total_chunks) + " chunks");
            ended_ = true;
            return false;
        }
        // Kept so that later checks can point at a field of this header after `position_` has
        // moved past it.
        chunk_offset_ = position_;
        unsigned char h[kChunkHeaderSize];
        size_t got = input_.read(h, sizeof(h));
        position_ += got;
        // Only an input that ends exactly between chunks, one short of the count, is completed.
        // With 4 of 5 chunks read and 60 of 100 blocks of 4096 bytes covered, the extent made up
        // here starts at 245760 and is 163840 long.
        if (got == 0 && ending_ == Ending::kLastDontCareLeftOut && chunks_ > 0 &&
            chunks_ + 1 == header_.total_chunks && blocks_ < header_.total_blocks) {
            // Counting the chunk as read, and its blocks below, lets the next call end the image
            // by the usual checks.
            chunks_++;
            const uint64_t length = (header_.total_blocks - blocks_) * block_size;
            if (check_crc_)
                crc_.add_repeated(kZeros, length);
            *extent = {Extent::Kind::kDontCare, blocks_ * block_size, length};
            blocks_ = header_.total_blocks;
            return true;
        }
        if (got == 0)
            fail(position_, "the input ends after " + std::to_string(chunks_) +
                                " of total_chunks " + std::to_string(header_.total_chunks) +
                                " chunks");
        if (got < sizeof(h))
            ended_inside("a chunk header");
        skip_exactly(header_.chunk_header_size - kChunkHeaderSize, "a chunk header");
        chunks_++;
        uint16_t type = load16(h + kChunkTypeAt);
        uint32_t blocks = load32(h + kChunkBlocksAt);
        uint32_t total_size = load32(h + kChunkTotalSizeAt);
        // Multiplied in 64 bits, where the product of two 32-bit values always fits, even with the
        // header size added below.
        uint64_t length = blocks * block_size;
        uint64_t expected = header_.chunk_header_size;
        switch (type) {
        case kChunkRaw:
            expected += length;
            break;
        case kChunkFill:
            expected += kFillPatternSize;
            break;
        case kChunkDontCare:
            break;
        case kChunkCrc32:
            expected += kCrc32Size;
            if (blocks != 0)
                fail(chunk_offset_ + kChunkBlocksAt,
                     "a CRC32 chunk of " + std::to_string(blocks) + " blocks, where it has none");
            break;
        default:
            fail(chunk_offset_ + kChunkTypeAt, "unknown chunk type " + hex(type, 4));
        }
        // Compared in 64 bits, so a length over 4 GiB cannot match by being cut. A RAW chunk of 3
        // blocks of 4096 bytes with a 12-byte header must say 12300.
        if (total_size != expected)
            fail(chunk_offset_ + kChunkTotalSizeAt,
                 "total_sz " + std::to_string(total_size) + " of a " + type_name(type) +
                     " chunk of " + std::to_string(blocks) + " blocks, which takes " +
                     std::to_string(expected));
        // Compared with the blocks left: `blocks_` never passes total_blocks, so the subtraction
        // cannot wrap.
        if (blocks > header_.total_blocks - blocks_)
            fail(chunk_offset_ + kChunkBlocksAt,
                 "a chunk of " + std::to_string(blocks) + " blocks from block " +
                     std::to_string(blocks_) + " goes past total_blks " +
                     std::to_string(header_.total_blocks));
        extent->offset = blocks_ * block_size;
        extent->length = length;
        blocks_ += blocks;
        switch (type) {
        case kChunkRaw:
            extent->kind = Extent::Kind::kData;
            data_ = Data::kRaw;
            break;
        case kChunkFill:
            read_exactly(pattern_.data(), pattern_.size(), "a FILL chunk");
            // The whole run is summed now, so read_data() leaves FILL bytes out of the CRC, and it
            // is right even if the caller never reads them.
            if (check_crc_)
                crc_.add_repeated(pattern_.data(), length);
            // `data_` stays kNone for zeros, so read_data() has nothing to hand out for them.
            if (std::memcmp(pattern_.data(), kZeros, sizeof(kZeros)) == 0) {
                extent->kind = Extent::Kind::kZero;
            } else {
                extent->kind = Extent::Kind::kData;
                data_ = Data::kFill;
                pattern_phase_ = 0;
            }
            break;
        case kChunkDontCare:
            // The checksums count what a flasher leaves open as zeros.
            if (check_crc_)
                crc_.add_repeated(kZeros, length);
            extent->kind = Extent::Kind::kDontCare;
            break;
        default: {
            unsigned char stored[kCrc32Size];
            // Taken before the read, so that a mismatch points at the stored checksum and not past
            // it.
            uint64_t at = position_;
            read_exactly(stored, sizeof(stored), "a CRC32 chunk");
            carries_crc_ = true;
            if (check_crc_ && load32(stored) != crc_.value())
                fail(at, "a CRC32 chunk says " + hex(load32(stored)) +
                             ", where the data so far have " + hex(crc_.value()));
            continue;
        }
        }
        // An extent is never empty. `data_` is cleared because the next chunk may not set it: a
        // DONT_CARE after an empty RAW would otherwise pass for data.
        if (length == 0) {
            data_ = Data::kNone;
            continue;
        }
        data_left_ = data_ == Data::kNone ? 0 : length;
        return true;
    }
}

size_t Parser::read_data(void *buffer, size_t length)
{
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, data_left_));
    if (n == 0)
        return 0;
    auto *out = static_cast<unsigned char *>(buffer);
    if (data_ == Data::kRaw) {
        read_exactly(out, n, "a RAW chunk");
        if (check_crc_)
            crc_.add(out, n);
    } else {
        // The pattern goes on across calls from where the last one left it.
        size_t head = std::min(n, pattern_.size());
        // Lays down one pattern, turned to the current phase, for the loop below to copy from.
        for (size_t i = 0; i < head; i++)
            out[i] = pattern_[(pattern_phase_ + i) % 4];
        for (size_t done = head; done < n;) {
            // Copies what is already written, doubling it each time, in whole patterns and without
            // overlap. For 10 bytes: 4 are laid down, then 4 are copied, then the last 2.
            size_t copy = std::min(done - done % 4, n - done);
            std::memcpy(out + done, out, copy);
            done += copy;
        }
        // After 10 bytes from phase 0 this is 2, so the next call starts with the pattern's third
        // byte.
        pattern_phase_ = (pattern_phase_ + n) % 4;
    }
    data_left_ -= n;
    return n;
}

// Only RAW data takes up input: what is left of a FILL is simply dropped.
void Parser::skip_data()
{
    if (data_ == Data::kRaw && data_left_ != 0) {
        // The CRC needs the bytes themselves, so they are read through the scratch buffer; without
        // it the input may seek past them.
        if (check_crc_) {
            while (data_left_ != 0)
                read_data(scratch_.data(), scratch_.size());
        } else {
            skip_exactly(data_left_, "a RAW chunk");
        }
    }
    data_left_ = 0;
}

// The running CRC covers the whole image only once next() has returned false; calling this earlier
// is a mistake in the program, not in the image.
void Parser::finish()
{
    if (!ended_)
        throw std::logic_error("the sparse image is finished before its end");
    if (check_crc_ && header_.image_checksum != 0 && header_.image_checksum != crc_.value())
        fail(kImageChecksumAt, "image_checksum " + hex(header_.image_checksum) +
                                   " is not the image's CRC32 " + hex(crc_.value()));
}

}  // namespace varnel::tool::sparse
