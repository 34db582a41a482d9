// SPDX-License-Identifier: Apache-2.0
// zstd, by libzstd: frames one after another, skippable frames among them
// passed over, as zstd -d reads them; libzstd checks each frame's content
// size and checksum where the frame carries them.
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <new>

#include "base/errno_guard.h"
#include "images/decoder.h"

namespace varnel::tool {
namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;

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
                bool) override
    {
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
        return {input.pos, output.pos, result == 0};
    }

    size_t magic_length() const override { return 4; }
    bool begins_stream(const unsigned char *bytes) const override
    {
        const uint32_t magic = load_le32(bytes);
        return magic == kFrameMagic ||
               (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
    }
    void restart() override { ZSTD_DCtx_reset(context_, ZSTD_reset_session_only); }

private:
    ZSTD_DCtx *context_;
};

}  // namespace

std::unique_ptr<Decoder> make_zstd_decoder() { return std::make_unique<ZstdDecoder>(); }

}  // namespace varnel::tool
