// SPDX-License-Identifier: Apache-2.0
// lz4, by liblz4, in both its framings, as lz4 -d reads them: the frame
// format (LZ4F's, which checks what checksums a frame carries and its
// content size where it says one, and passes over skippable frames), and
// the legacy one (lz4 -l, a kernel's Image.lz4): blocks that each
// decompress to at most 8 MiB, with nothing to check them by. Streams of
// either follow one another; a legacy stream ends at a block size no
// block can have (0, or more than the largest block compresses to), which
// is then the next stream's first bytes, zeros or the end.
#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/errno_guard.h"
#include "images/decoder.h"

namespace varnel::tool {
namespace {

constexpr uint32_t kFrameMagic = 0x184D2204;
constexpr uint32_t kLegacyMagic = 0x184C2102;
constexpr uint32_t kSkippableMagic = 0x184D2A50;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;

// What each legacy block decompresses to, at most.
constexpr size_t kLegacyBlockSize = 8 << 20;

class Lz4Decoder : public Decoder {
public:
    Lz4Decoder()
    {
        const LZ4F_errorCode_t status = LZ4F_createDecompressionContext(&frames_, LZ4F_VERSION);
        if (LZ4F_isError(status))
            throw DecodeFailure{std::string("liblz4 cannot be started: ") +
                                LZ4F_getErrorName(status)};
    }
    Lz4Decoder(const Lz4Decoder &) = delete;
    Lz4Decoder &operator=(const Lz4Decoder &) = delete;
    ~Lz4Decoder() override
    {
        ErrnoGuard keep;
        LZ4F_freeDecompressionContext(frames_);
    }

    Step decode(const unsigned char *in, size_t in_length, unsigned char *out, size_t out_length,
                bool last) override
    {
        if (framing_ == Framing::kUnknown) {
            // Too few bytes to tell: more are wanted, or the file ends.
            if (in_length < 4)
                return {};
            framing_ = load_le32(in) == kLegacyMagic ? Framing::kLegacy : Framing::kFrame;
            if (framing_ == Framing::kLegacy) {
                Step step = decode_legacy(in + 4, in_length - 4, out, out_length, last);
                step.used += 4;
                return step;
            }
        }
        if (framing_ == Framing::kLegacy)
            return decode_legacy(in, in_length, out, out_length, last);
        size_t used = in_length, made = out_length;
        const size_t hint = LZ4F_decompress(frames_, out, &made, in, &used, nullptr);
        if (LZ4F_isError(hint))
            throw DecodeFailure{LZ4F_getErrorName(hint)};
        // 0: the frame is decoded and all it holds handed out.
        return {used, made, hint == 0};
    }

    size_t magic_length() const override { return 4; }
    bool begins_stream(const unsigned char *bytes) const override
    {
        const uint32_t magic = load_le32(bytes);
        return magic == kFrameMagic || magic == kLegacyMagic ||
               (magic & kSkippableMask) == kSkippableMagic;
    }
    void restart() override { framing_ = Framing::kUnknown; }

private:
    enum class Framing { kUnknown, kFrame, kLegacy };

    // A legacy stream's blocks: each read whole (into `block_` where the
    // input holds only part of it), decompressed straight into the output
    // where it has room for a whole block, else into `held_` and handed
    // out from there.
    Step decode_legacy(const unsigned char *in, size_t in_length, unsigned char *out,
                       size_t out_length, bool last)
    {
        Step step;
        if (held_at_ < held_end_) {
            step.made = std::min(out_length, held_end_ - held_at_);
            std::memcpy(out, held_.get() + held_at_, step.made);
            held_at_ += step.made;
            return step;
        }
        if (block_wanted_ == 0) {
            if (in_length < 4) {
                // Whole blocks to the file's end: the stream ends there.
                step.ended = last && in_length == 0;
                return step;
            }
            const uint32_t size = load_le32(in);
            if (size == 0 || size > static_cast<uint32_t>(LZ4_compressBound(kLegacyBlockSize))) {
                step.ended = true;
                return step;
            }
            block_wanted_ = size;
            block_held_ = 0;
            in += 4;
            in_length -= 4;
            step.used = 4;
        }
        const unsigned char *block;
        if (block_held_ == 0 && in_length >= block_wanted_) {
            block = in;
            step.used += block_wanted_;
        } else {
            if (!block_)
                block_ = std::make_unique<unsigned char[]>(
                    static_cast<size_t>(LZ4_compressBound(kLegacyBlockSize)));
            const size_t n = std::min<size_t>(in_length, block_wanted_ - block_held_);
            std::memcpy(block_.get() + block_held_, in, n);
            block_held_ += n;
            step.used += n;
            if (block_held_ < block_wanted_)
                return step;
            block = block_.get();
        }
        const int compressed = static_cast<int>(block_wanted_);
        block_wanted_ = 0;
        unsigned char *into = out;
        if (out_length < kLegacyBlockSize) {
            if (!held_)
                held_ = std::make_unique<unsigned char[]>(kLegacyBlockSize);
            into = held_.get();
        }
        const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(block),
                                          reinterpret_cast<char *>(into), compressed,
                                          static_cast<int>(kLegacyBlockSize));
        if (n < 0)
            throw DecodeFailure{"a block of the legacy format is corrupt"};
        if (into == out) {
            step.made = static_cast<size_t>(n);
            return step;
        }
        held_at_ = 0;
        held_end_ = static_cast<size_t>(n);
        step.made = std::min(out_length, held_end_);
        std::memcpy(out, held_.get(), step.made);
        held_at_ = step.made;
        return step;
    }

    LZ4F_dctx *frames_ = nullptr;
    Framing framing_ = Framing::kUnknown;
    // Of a legacy block: the bytes it has (0 between blocks), and those
    // of them read so far.
    size_t block_wanted_ = 0;
    size_t block_held_ = 0;
    std::unique_ptr<unsigned char[]> block_;
    std::unique_ptr<unsigned char[]> held_;
    size_t held_at_ = 0;
    size_t held_end_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> make_lz4_decoder() { return std::make_unique<Lz4Decoder>(); }

}  // namespace varnel::tool
