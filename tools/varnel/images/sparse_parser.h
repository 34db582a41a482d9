// SPDX-License-Identifier: Apache-2.0
// The one parser of the Android sparse format in the tool: one piece, read
// once from its start as a stream (it may be standard input), turned into
// extents as its chunks come, every rule of the format checked on the way.
// It needs nothing of the tool but its Input, Extent and Failure, so that
// the fuzzer builds it alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.h"
#include "images/input.h"
#include "images/source.h"
#include "images/sparse_crc.h"

namespace varnel::tool::sparse {

struct FileHeader {
    uint16_t file_header_size;
    uint16_t chunk_header_size;
    uint32_t block_size;
    uint32_t total_blocks;
    uint32_t total_chunks;
    uint32_t image_checksum;
};

// The failure of a malformed input: "NAME at offset N: WHAT", N in bytes
// from the input's start.
Failure malformed(const std::string &name, uint64_t offset, const std::string &what);

// Where an input may end. kWhole: after its total_chunks chunks, as the
// format has it. kLastDontCareLeftOut: there too, or one chunk short of
// total_chunks, at the end of a chunk (not of the header alone), with
// blocks still uncovered: the pieces
// that Debian's fastboot client (29.0.6) cuts of a raw file whose size is
// not a multiple of the block size each lack the DONT_CARE that would cover
// the rest of the image, their headers counting it all the same. The blocks
// left are taken as that DONT_CARE. Only for an input known to be whole
// otherwise, a download whose every announced byte came: a file or stream
// cut short ends at a chunk's end as often as anywhere else.
enum class Ending { kWhole, kLastDontCareLeftOut };

class Parser {
public:
    // Reads and checks the file header. With `check_crc` the CRC32 of the
    // data is computed as they come, and CRC32 chunks and a non-zero
    // image_checksum are checked against it; without, neither is checked
    // (a pass that only looks at the chunks). Throws Failure.
    Parser(Input &input, bool check_crc, Ending ending = Ending::kWhole);
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    const FileHeader &header() const { return header_; }
    uint64_t image_size() const
    {
        return static_cast<uint64_t>(header_.total_blocks) * header_.block_size;
    }
    const std::string &name() const { return input_.name(); }

    // As Source::next(): the extent of the next chunk that covers any
    // block (chunks of 0 blocks give none). What is left unread of the
    // extent before is passed over. Throws Failure.
    bool next(Extent *extent);
    // As Source::read_data(). Throws Failure.
    size_t read_data(void *buffer, size_t length);
    // Passes over what is left of the current kData extent (with the CRC32
    // computed, its bytes are still read for it). Throws Failure.
    void skip_data();
    // Checks image_checksum, once next() has returned false. Throws
    // Failure.
    void finish();

    // Bytes of the input read or passed over so far.
    uint64_t input_read() const { return position_; }
    // Where in the input the chunk of the last extent begins, for messages.
    uint64_t chunk_offset() const { return chunk_offset_; }
    // Whether the image asks for its CRC32 to be checked: a CRC32 chunk
    // came, or image_checksum is not 0.
    bool carries_crc() const { return carries_crc_; }

private:
    enum class Data { kNone, kRaw, kFill };

    [[noreturn]] void fail(uint64_t offset, const std::string &what) const;
    // The input ended, at position_, inside `what`.
    [[noreturn]] void ended_inside(const char *what) const;
    // Reads exactly `length` bytes, or fails naming `what` the input ended
    // inside.
    void read_exactly(void *buffer, size_t length, const char *what);
    void skip_exactly(uint64_t length, const char *what);

    Input &input_;
    const bool check_crc_;
    const Ending ending_;
    FileHeader header_{};
    RunningCrc crc_;
    bool carries_crc_ = false;
    uint64_t position_ = 0;
    uint32_t blocks_ = 0;
    uint32_t chunks_ = 0;
    uint64_t chunk_offset_ = 0;
    bool ended_ = false;
    Data data_ = Data::kNone;
    uint64_t data_left_ = 0;
    std::array<unsigned char, 4> pattern_{};
    size_t pattern_phase_ = 0;
    // Where unread data with their CRC32 pass through.
    std::array<unsigned char, 4096> scratch_;
};

}  // namespace varnel::tool::sparse
