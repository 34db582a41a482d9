// SPDX-License-Identifier: Apache-2.0
// zstd, by libzstd: frames one after another, skippable frames among them
// passed over, as zstd -d reads them; libzstd checks each frame's checksum
// where the frame carries one. A frame's content size it checks only when
// it decodes the frame in one go, into room enough for all of it: read in
// smaller steps, a frame that holds fewer bytes than its header says
// comes out whole and sound. So the size is checked here, whatever the
// steps.
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <new>
#include <string>

#include "base/errno_guard.h"
#include "images/decoder.h"

namespace varnel::tool {
namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
// The longest frame header: magic, descriptor, window, dictionary and
// content size.
constexpr size_t kHeaderMost = 18;

class ZstdDecoder : public Decoder {
public:
    ZstdDecoder() : context_(ZSTD_createDCtx())
    {
        // libzstd's own limit on a frame's window stays, as zstd -d keeps
        // it: a few bytes must not make it take gigabytes.
        if (!context_)
            throw std::bad_alloc();
    }
    ZstdDecoder(const ZstdDecoder &) = delete;
    ZstdDecoder &operator=(const ZstdDecoder &) = delete;
    ~ZstdDecoder() override
    {
        ErrnoGuard keep;
        ZSTD_freeDCtx(context_);
    }

    Step decode(const unsigned char *in, size_t in_length, unsigned char *out, size_t out_length,
                bool last) override
    {
        if (at_frame_start_) {
            // The whole header is wanted, unless the file ends before it.
            if (in_length < kHeaderMost && !last)
                return {};
            // 0 for a skippable frame; unknown, or an error left for
            // libzstd to tell, where no size is to be checked.
            said_ = ZSTD_getFrameContentSize(in, in_length);
            made_ = 0;
            at_frame_start_ = false;
        }
        ZSTD_inBuffer input{in, in_length, 0};
        ZSTD_outBuffer output{out, out_length, 0};
        // 0 once a frame is decoded and all it holds handed out; libzstd
        // then stops, where the frame ends.
        const size_t result = ZSTD_decompressStream(context_, &output, &input);
        if (ZSTD_isError(result)) {
            if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
                throw std::bad_alloc();
            throw DecodeFailure{ZSTD_getErrorName(result)};
        }
        made_ += output.pos;
        if (result != 0)
            return {input.pos, output.pos, false};
        at_frame_start_ = true;
        if (said_ != ZSTD_CONTENTSIZE_UNKNOWN && said_ != ZSTD_CONTENTSIZE_ERROR && made_ != said_)
            throw DecodeFailure{"a frame holds " + std::to_string(made_) +
                                    " bytes, where its header says " + std::to_string(said_),
                                output.pos};
        return {input.pos, output.pos, true};
    }

    size_t magic_length() const override { return 4; }
    bool begins_stream(const unsigned char *bytes) const override
    {
        const uint32_t magic = load_le32(bytes);
        return magic == kFrameMagic ||
               (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
    }
    void restart() override
    {
        ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
        at_frame_start_ = true;
    }

private:
    ZSTD_DCtx *context_;
    // Of the frame being decoded: what its header says it holds, and what
    // it has handed out.
    bool at_frame_start_ = true;
    unsigned long long said_ = ZSTD_CONTENTSIZE_UNKNOWN;
    uint64_t made_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> make_zstd_decoder() { return std::make_unique<ZstdDecoder>(); }

}  // namespace varnel::tool
