// SPDX-License-Identifier: Apache-2.0
// Writing an Android sparse image of a partition's bytes, as they are read:
// RAW chunks for data, FILL chunks for blocks that repeat one 4-byte
// pattern (zeros among them), no CRC32 chunks (some bootloaders refuse
// them). simg2img turns it back into the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::tool {

class SparseWriter {
public:
    // An image of `image_size` bytes into the open descriptor `out`, from
    // its current position; `name` is what the messages call the output.
    // Blocks of 4096 bytes, or of 1024 where the size is no multiple of
    // 4096 (a partition is a whole number of KiB). The header is rewritten
    // at the end, so `out` must be able to seek: a pipe or a terminal is
    // refused with a Failure that says so, as is a size that is no whole
    // number of KiB. Throws Failure.
    SparseWriter(int out, const std::string &name, uint64_t image_size);
    SparseWriter(const SparseWriter &) = delete;
    SparseWriter &operator=(const SparseWriter &) = delete;

    // The next `length` bytes of the image, in order. Throws Failure.
    void add(const void *bytes, size_t length);
    // Writes what is left and makes the header's counts true; the image
    // must have been given whole. Throws Failure.
    void finish();

private:
    enum class Chunk { kNone, kRaw, kFill };

    // One whole block, in the caller's memory (`in_buffer` false: it may be
    // written from there with its neighbours) or in buffer_.
    void put_block(const unsigned char *block, bool in_buffer);
    void flush_pending();
    void close_chunk();
    void write_at(uint64_t offset, const void *bytes, size_t length);

    int out_;
    std::string name_;
    uint64_t image_size_;
    uint32_t block_size_;
    uint64_t start_;
    // Where the next chunk goes, past what is written and reserved.
    uint64_t end_;
    uint64_t given_ = 0;
    uint32_t chunks_ = 0;
    // A block given in parts is put together here.
    std::vector<unsigned char> buffer_;
    size_t buffered_ = 0;
    Chunk chunk_ = Chunk::kNone;
    uint32_t chunk_blocks_ = 0;
    uint64_t chunk_header_at_ = 0;
    unsigned char pattern_[4] = {};
    // Consecutive RAW blocks in the caller's memory, not yet written.
    const unsigned char *pending_ = nullptr;
    size_t pending_length_ = 0;
};

}  // namespace varnel::tool
