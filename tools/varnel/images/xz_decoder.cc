// SPDX-License-Identifier: Apache-2.0
// xz, by liblzma: streams one after another and the padding between and
// after them (in fours, as xz's format has it) are liblzma's to take, as
// xz -d takes them; each block's check and each stream's index are
// verified as the data passes.
#include <lzma.h>

#include <cstdint>
#include <new>

#include "base/errno_guard.h"
#include "images/decoder.h"
#include "images/lzma_text.h"

namespace varnel::tool {

std::string lzma_failure_text(lzma_ret status)
{
    switch (status) {
    case LZMA_FORMAT_ERROR:
        return "the bytes are not in xz's format";
    case LZMA_OPTIONS_ERROR:
        return "the stream uses options liblzma does not know";
    case LZMA_DATA_ERROR:
        return "the compressed data is corrupt";
    case LZMA_BUF_ERROR:
        return "the file ends before its xz stream does (cut short)";
    case LZMA_UNSUPPORTED_CHECK:
        return "the stream's integrity check is of a kind liblzma cannot verify";
    case LZMA_MEMLIMIT_ERROR:
        return "the stream needs more memory than liblzma may use";
    case LZMA_PROG_ERROR:
        return "liblzma was used wrongly";
    default:
        return "liblzma failed (" + std::to_string(static_cast<int>(status)) +
               ") without saying why";
    }
}

namespace {

class XzDecoder : public Decoder {
public:
    XzDecoder()
    {
        // A check liblzma cannot verify is refused, not passed over: the
        // image would be written unchecked.
        const lzma_ret status = lzma_stream_decoder(
            &stream_, UINT64_MAX, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK);
        if (status == LZMA_MEM_ERROR)
            throw std::bad_alloc();
        if (status != LZMA_OK)
            throw DecodeFailure{"liblzma cannot be started: " + lzma_failure_text(status)};
    }
    XzDecoder(const XzDecoder &) = delete;
    XzDecoder &operator=(const XzDecoder &) = delete;
    ~XzDecoder() override
    {
        ErrnoGuard keep;
        lzma_end(&stream_);
    }

    Step decode(const unsigned char *in, size_t in_length, unsigned char *out, size_t out_length,
                bool last) override
    {
        stream_.next_in = in;
        stream_.avail_in = in_length;
        stream_.next_out = out;
        stream_.avail_out = out_length;
        // With LZMA_CONCATENATED liblzma ends only once told that the file
        // has: until then another stream, or padding, may follow.
        const lzma_ret status = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
        Step step{in_length - stream_.avail_in, out_length - stream_.avail_out, false};
        switch (status) {
        case LZMA_OK:
            return step;
        case LZMA_BUF_ERROR:
            // No progress twice over: at the file's end, a stream cut short.
            if (last)
                throw DecodeFailure{lzma_failure_text(status)};
            return step;
        case LZMA_STREAM_END:
            step.ended = true;
            return step;
        case LZMA_MEM_ERROR:
            throw std::bad_alloc();
        default:
            throw DecodeFailure{lzma_failure_text(status)};
        }
    }

    size_t magic_length() const override { return 0; }
    bool begins_stream(const unsigned char *) const override { return false; }
    void restart() override {}

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace

std::unique_ptr<Decoder> make_xz_decoder() { return std::make_unique<XzDecoder>(); }

}  // namespace varnel::tool
