// SPDX-License-Identifier: Apache-2.0
// bzip2, by libbz2: streams one after another, as bzip2 -d reads them;
// libbz2 checks each block's CRC and each stream's.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "base/errno_guard.h"
#include "images/decoder.h"

namespace varnel::tool {
namespace {

// libbz2 counts in unsigned int.
constexpr size_t kMostAtOnce = size_t{1} << 30;

// Words for the statuses that decode() and start() do not handle themselves; running out of memory
// is thrown as std::bad_alloc before it gets here.
std::string failure_text(int status)
{
    switch (status) {
    case BZ_DATA_ERROR:
        return "the compressed data is corrupt (a CRC does not match, or the data is malformed)";
    case BZ_DATA_ERROR_MAGIC:
        return "the bytes are not in bzip2's format";
    case BZ_CONFIG_ERROR:
        return "libbz2 was built for another machine";
    default:
        return "libbz2 failed (" + std::to_string(status) + ") without saying why";
    }
}

class Bzip2Decoder : public Decoder {
public:
    Bzip2Decoder() { start(); }
    Bzip2Decoder(const Bzip2Decoder &) = delete;
    Bzip2Decoder &operator=(const Bzip2Decoder &) = delete;
    ~Bzip2Decoder() override
    {
        ErrnoGuard keep;
        BZ2_bzDecompressEnd(&stream_);
    }

    Step decode(const unsigned char *in, size_t in_length, unsigned char *out, size_t out_length,
                bool) override
    {
        // A longer buffer is cut to 1 GiB for this call. The caller learns from the step how much
        // was taken and comes back with the rest.
        const auto in_room = static_cast<unsigned>(std::min(in_length, kMostAtOnce));
        const auto out_room = static_cast<unsigned>(std::min(out_length, kMostAtOnce));
        // libbz2 declares its input pointer without const, but only reads through it.
        stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
        stream_.avail_in = in_room;
        stream_.next_out = reinterpret_cast<char *>(out);
        stream_.avail_out = out_room;
        const int status = BZ2_bzDecompress(&stream_);
        // libbz2 counts the room down, so what is gone from each side is what was used and made.
        Step step{in_room - stream_.avail_in, out_room - stream_.avail_out, false};
        switch (status) {
        case BZ_OK:
            // May come with nothing used and nothing made; the caller takes that as a need for
            // more input, or as a file cut short if there is none.
            return step;
        case BZ_STREAM_END:
            // Bytes after the stream's end stay with the caller. libbz2 decodes no further with
            // this state, so restart() has to come before the next decode().
            step.ended = true;
            return step;
        case BZ_MEM_ERROR:
            throw std::bad_alloc();
        default:
            // Output written before the fault was found is still reported, for the caller's count.
            throw DecodeFailure{failure_text(status), step.made};
        }
    }

    size_t magic_length() const override { return 4; }
    bool begins_stream(const unsigned char *bytes) const override
    {
        // The digit is the size of its blocks, in 100 kB.
        return bytes[0] == 'B' && bytes[1] == 'Z' && bytes[2] == 'h' && bytes[3] >= '1' &&
               bytes[3] <= '9';
    }
    void restart() override
    {
        // Frees the ended stream's state, which start() would otherwise overwrite and leak.
        BZ2_bzDecompressEnd(&stream_);
        start();
    }

private:
    void start()
    {
        // Clears the state pointer too. If the start then fails during a restart, the destructor's
        // BZ2_bzDecompressEnd finds no state and frees nothing. Null allocators make libbz2 use
        // malloc and free.
        stream_ = bz_stream{};
        // The zeros ask for no diagnostics and for the faster decoder, not the one that saves
        // memory.
        const int status = BZ2_bzDecompressInit(&stream_, 0, 0);
        if (status == BZ_MEM_ERROR)
            throw std::bad_alloc();
        if (status != BZ_OK)
            throw DecodeFailure{"libbz2 cannot be started: " + failure_text(status)};
    }

    bz_stream stream_{};
};

}  // namespace

std::unique_ptr<Decoder> make_bzip2_decoder() { return std::make_unique<Bzip2Decoder>(); }

}  // namespace varnel::tool
