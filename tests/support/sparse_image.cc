// SPDX-License-Identifier: Apache-2.0
#include "sparse_image.h"

#include <zlib.h>

namespace vt {
namespace {

void put16(std::string *out, uint16_t value)
{
    // Shifting puts the low byte first whatever the host's byte order: 0xcac1 becomes c1 ca.
    for (int i = 0; i < 2; i++)
        out->push_back(static_cast<char>(value >> (8 * i)));
}

void put32(std::string *out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out->push_back(static_cast<char>(value >> (8 * i)));
}

std::string le32(uint32_t value)
{
    std::string out;
    put32(&out, value);
    return out;
}

uint32_t crc_of(std::string_view bytes)
{
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
}

}  // namespace

SparseImage &SparseImage::raw(std::string_view bytes)
{
    // The block count uses `block_size` as it is now, so set that field before adding raw chunks.
    // With 4096, a body of 8192 bytes counts as 2 blocks.
    chunks_.push_back(
        {kRaw, static_cast<uint32_t>(bytes.size() / block_size), {}, std::string(bytes)});
    return *this;
}

SparseImage &SparseImage::fill(std::string_view pattern, uint32_t blocks)
{
    chunks_.push_back({kFill, blocks, {}, std::string(pattern)});
    return *this;
}

SparseImage &SparseImage::dont_care(uint32_t blocks)
{
    chunks_.push_back({kDontCare, blocks, {}, ""});
    return *this;
}

SparseImage &SparseImage::crc32(std::optional<uint32_t> value)
{
    // The checksum is taken at this call, over the chunks added so far; later ones do not change
    // it. The chunk's own block count is 0, so it adds nothing to the image.
    chunks_.push_back({kCrc32, 0, {}, le32(value ? *value : crc_of(image()))});
    return *this;
}

SparseImage &SparseImage::chunk(uint16_t type, uint32_t blocks, uint32_t total_size,
                                std::string_view body)
{
    // The given size is written as it stands, even where it disagrees with the body.
    chunks_.push_back({type, blocks, total_size, std::string(body)});
    return *this;
}

std::string SparseImage::image() const
{
    std::string out;
    for (const Chunk &c : chunks_) {
        // Widened before multiplying: 1048576 blocks of 4096 bytes would wrap to 0 in 32 bits.
        size_t length = size_t{c.blocks} * block_size;
        if (c.type == kRaw) {
            out += c.body;
        } else if (c.type == kFill) {
            // Chunks of other types than these three add no bytes here, though bytes() still
            // counts their blocks.
            for (size_t i = 0; i < length; i++)
                out.push_back(c.body[i % 4]);
        } else if (c.type == kDontCare) {
            out.append(length, '\0');
        }
    }
    return out;
}

uint32_t SparseImage::image_crc() const { return crc_of(image()); }

std::string SparseImage::bytes() const
{
    uint32_t blocks = 0;
    for (const Chunk &c : chunks_)
        blocks += c.blocks;
    std::string out;
    put32(&out, 0xed26ff3a);
    put16(&out, major);
    put16(&out, minor);
    put16(&out, file_header_size);
    put16(&out, chunk_header_size);
    put32(&out, block_size);
    put32(&out, total_blocks.value_or(blocks));
    put32(&out, total_chunks.value_or(static_cast<uint32_t>(chunks_.size())));
    put32(&out, image_checksum);
    // The fields above always take 28 bytes (4 + 4 × 2 + 4 × 4), so only a larger size needs
    // padding.
    if (file_header_size > 28)
        out.append(file_header_size - 28u, '\xa5');
    for (const Chunk &c : chunks_) {
        put16(&out, c.type);
        put16(&out, 0);
        put32(&out, c.blocks);
        // Unless overridden, the size covers header and body: one raw block of 4096 gives 4108.
        put32(&out,
              c.total_size.value_or(static_cast<uint32_t>(chunk_header_size + c.body.size())));
        if (chunk_header_size > 12)
            out.append(chunk_header_size - 12u, '\xa5');
        out += c.body;
    }
    return out;
}

uint64_t SparseImage::chunk_offset(size_t i) const
{
    // Adds up the bodies actually stored, not the sizes declared. After one raw block of 4096 the
    // next chunk begins at 28 + 12 + 4096 = 4136.
    uint64_t at = file_header_size;
    for (size_t k = 0; k < i; k++)
        at += chunk_header_size + chunks_[k].body.size();
    return at;
}

}  // namespace vt
