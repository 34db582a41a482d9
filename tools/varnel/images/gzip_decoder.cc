// SPDX-License-Identifier: Apache-2.0
// gzip, inflated by zlib, member after member as gzip reads them; zlib
// checks each member's CRC32 and length against its trailer.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "base/errno_guard.h"
#include "images/decoder.h"

namespace varnel::tool {
namespace {

// 15 for deflate's largest window, 16 for gzip's framing (and no other,
// not zlib's).
constexpr int kGzipWindowBits = 15 + 16;

// zlib counts in unsigned int.
constexpr size_t kMostAtOnce = size_t{1} << 30;

class GzipDecoder : public Decoder {
public:
    GzipDecoder()
    {
        switch (inflateInit2(&stream_, kGzipWindowBits)) {
        case Z_OK:
            return;
        case Z_MEM_ERROR:
            throw std::bad_alloc();
        default:
            // The zlib the tool runs with is not the one it was built with.
            throw DecodeFailure{std::string("zlib cannot be started: ") +
                                (stream_.msg ? stream_.msg : "no such version")};
        }
    }
    GzipDecoder(const GzipDecoder &) = delete;
    GzipDecoder &operator=(const GzipDecoder &) = delete;
    ~GzipDecoder() override
    {
        ErrnoGuard keep;
        inflateEnd(&stream_);
    }

    Step decode(const unsigned char *in, size_t in_length, unsigned char *out, size_t out_length,
                bool) override
    {
        const auto in_room = static_cast<uInt>(std::min(in_length, kMostAtOnce));
        const auto out_room = static_cast<uInt>(std::min(out_length, kMostAtOnce));
        stream_.next_in = const_cast<Bytef *>(in);
        stream_.avail_in = in_room;
        stream_.next_out = out;
        stream_.avail_out = out_room;
        const int status = inflate(&stream_, Z_NO_FLUSH);
        Step step{in_room - stream_.avail_in, out_room - stream_.avail_out, false};
        switch (status) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress: more input, or more room, wanted
            return step;
        case Z_STREAM_END:
            step.ended = true;
            return step;
        case Z_MEM_ERROR:
            throw std::bad_alloc();
        case Z_NEED_DICT:
            throw DecodeFailure{"the member needs a preset dictionary, which gzip has none of",
                                step.made};
        default:
            throw DecodeFailure{stream_.msg ? stream_.msg
                                            : "zlib failed (" + std::to_string(status) +
                                                  ") without saying why",
                                step.made};
        }
    }

    size_t magic_length() const override { return 2; }
    bool begins_stream(const unsigned char *bytes) const override
    {
        return bytes[0] == 0x1f && bytes[1] == 0x8b;
    }
    void restart() override
    {
        if (inflateReset(&stream_) != Z_OK)
            throw DecodeFailure{"zlib's stream cannot be reset"};
    }

private:
    z_stream stream_{};
};

}  // namespace

std::unique_ptr<Decoder> make_gzip_decoder() { return std::make_unique<GzipDecoder>(); }

}  // namespace varnel::tool
