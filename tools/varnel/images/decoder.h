// SPDX-License-Identifier: Apache-2.0
// One compressed format's decoder, as the decompressing input drives it:
// the format's own library, handed the file's bytes as they come and
// writing what they hold straight into the reader's buffer. Each decoder
// undoes its own format and nothing else; what the stream holds is never
// looked at again for another compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace varnel::tool {

// What a decoder refuses the bytes with, in its library's words: the
// decompressing input adds the file and how far it had gone.
struct DecodeFailure {
    std::string what;
    // Bytes written to the output by the call that failed, before it
    // found the fault (a gzip member's trailer that does not match).
    size_t made = 0;
};

class Decoder {
public:
    struct Step {
        size_t used = 0;     // bytes of the input taken
        size_t made = 0;     // bytes written to the output
        bool ended = false;  // a stream (a member, a frame) ended where `used` does
    };

    virtual ~Decoder() = default;

    // Decodes from `in` into `out`, as far as either goes. `last`: the file
    // ends where `in` does, and nothing is to follow (the input may be
    // empty then, for what the decoder still holds). Throws DecodeFailure,
    // std::bad_alloc.
    virtual Step decode(const unsigned char *in, size_t in_length, unsigned char *out,
                        size_t out_length, bool last) = 0;
    // How many first bytes tell whether another stream begins where one
    // has ended, and whether `bytes` (that many) do. 0 for a decoder that
    // takes the streams one after another itself (xz's, with its padding).
    virtual size_t magic_length() const = 0;
    virtual bool begins_stream(const unsigned char *bytes) const = 0;
    // Ready for another stream, which begins with the next byte handed in.
    virtual void restart() = 0;
};

// The little-endian 32-bit number at `bytes`: the magics and lengths of
// zstd's and lz4's frames.
inline uint32_t load_le32(const unsigned char *bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Each throws std::bad_alloc, or DecodeFailure where the library the tool
// runs with cannot be started.
std::unique_ptr<Decoder> make_gzip_decoder();
std::unique_ptr<Decoder> make_xz_decoder();
std::unique_ptr<Decoder> make_zstd_decoder();
std::unique_ptr<Decoder> make_bzip2_decoder();
std::unique_ptr<Decoder> make_lz4_decoder();

}  // namespace varnel::tool
