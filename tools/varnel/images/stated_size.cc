// SPDX-License-Identifier: Apache-2.0
#include "images/stated_size.h"

#include <lzma.h>
#include <zstd.h>

#include <new>

#include "base/errno_guard.h"
#include "images/decoder.h"
#include "images/lzma_text.h"

namespace varnel::tool {
namespace {

// The most memory liblzma may take for a file's indexes: millions of
// blocks, more than any image has, and no more than a hostile index may
// make it take.
constexpr uint64_t kIndexMemoryMost = 64 << 20;

constexpr uint32_t kZstdFrameMagic = 0xFD2FB528;
// The longest frame header: magic, descriptor, window, dictionary and
// content size.
constexpr size_t kZstdHeaderMost = 18;

class LzmaStream {
public:
    LzmaStream() = default;
    LzmaStream(const LzmaStream &) = delete;
    LzmaStream &operator=(const LzmaStream &) = delete;
    ~LzmaStream()
    {
        ErrnoGuard keep;
        lzma_end(&stream);
        lzma_index_end(index, nullptr);
    }
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_index *index = nullptr;
};

}  // namespace

std::optional<uint64_t> xz_stated_size(FdInput &file)
{
    const std::optional<uint64_t> file_size = file.size();
    if (!file_size)
        return std::nullopt;
    // liblzma reads each stream's footer and index from the end back,
    // asking where to read next, and checks that the streams and the
    // padding between them fill the file.
    LzmaStream info;
    lzma_ret status =
        lzma_file_info_decoder(&info.stream, &info.index, kIndexMemoryMost, *file_size);
    if (status == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (status != LZMA_OK)
        throw DecodeFailure{"liblzma cannot be started: " + lzma_failure_text(status)};
    unsigned char chunk[16 * 1024];
    uint64_t at = 0;
    for (;;) {
        if (info.stream.avail_in == 0) {
            const size_t n = file.read_at(at, chunk, sizeof(chunk));
            info.stream.next_in = chunk;
            info.stream.avail_in = n;
            at += n;
        }
        status = lzma_code(&info.stream, info.stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        switch (status) {
        case LZMA_OK:
            break;
        case LZMA_SEEK_NEEDED:
            at = info.stream.seek_pos;
            info.stream.avail_in = 0;
            break;
        case LZMA_STREAM_END:
            return lzma_index_uncompressed_size(info.index);
        case LZMA_MEM_ERROR:
            throw std::bad_alloc();
        case LZMA_MEMLIMIT_ERROR:
            // So many blocks that the indexes are not read here; the
            // decompressor reads them as it goes.
            return std::nullopt;
        default:
            // Read from the end back, a file cut short or followed by what
            // is not xz's padding fails here, before a byte is written.
            throw DecodeFailure{
                "the file does not end as an xz file does (cut short, or followed by what is "
                "not its padding): " +
                lzma_failure_text(status)};
        }
    }
}

std::optional<uint64_t> zstd_stated_size(FdInput &file)
{
    // The frames are followed by their headers alone: each frame's length
    // is its header's, its blocks' (each with a header of 3 bytes that
    // says its length) and its checksum's. Zeros after the last frame are
    // padding, which the decompressor checks.
    uint64_t total = 0;
    uint64_t at = 0;
    unsigned char head[kZstdHeaderMost];
    const std::optional<uint64_t> file_size = file.size();
    if (!file_size)
        return std::nullopt;
    for (;;) {
        // A frame that says it runs past the file's end is cut short, which
        // the decompressor tells.
        if (at > *file_size)
            return std::nullopt;
        const size_t n = file.read_at(at, head, sizeof(head));
        if (n == 0 || (n >= 1 && head[0] == 0))
            return total;
        if (n < 8)
            return std::nullopt;
        const uint32_t magic = load_le32(head);
        if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
            at += 8 + uint64_t{load_le32(head + 4)};
            continue;
        }
        if (magic != kZstdFrameMagic)
            return std::nullopt;
        const unsigned long long size = ZSTD_getFrameContentSize(head, n);
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR)
            return std::nullopt;
        if (total + size < total)
            return std::nullopt;
        total += size;
        // The frame header descriptor says which fields follow it.
        const unsigned descriptor = head[4];
        const bool single_segment = descriptor & 0x20;
        static constexpr unsigned kIdBytes[] = {0, 1, 2, 4};
        static constexpr unsigned kSizeBytes[] = {0, 2, 4, 8};
        const unsigned size_flag = descriptor >> 6;
        at += 5 + (single_segment ? 0 : 1) + kIdBytes[descriptor & 3] +
              (size_flag == 0 && single_segment ? 1 : kSizeBytes[size_flag]);
        for (bool last_block = false; !last_block;) {
            unsigned char block[3];
            if (file.read_at(at, block, sizeof(block)) != sizeof(block))
                return std::nullopt;
            const uint32_t header = block[0] | block[1] << 8 | block[2] << 16;
            last_block = header & 1;
            const unsigned type = (header >> 1) & 3;
            // Raw and compressed blocks are as long as their headers say;
            // an RLE block is its one byte; the fourth kind is none.
            if (type == 3)
                return std::nullopt;
            at += 3 + (type == 1 ? 1 : header >> 3);
        }
        if (descriptor & 0x04)
            at += 4;
    }
}

}  // namespace varnel::tool
