// SPDX-License-Identifier: Apache-2.0
// An image's input as the sources take it: a file or stream as it was
// opened, or the bytes a compressed one holds, decompressed as they are
// read. open_source tells which by the first bytes, and the sources read
// either the same way.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "images/input.h"

namespace varnel::tool {

class ImageInput : public Input {
public:
    // The most bytes peek() looks ahead: the longest first bytes that
    // open_source recognises (an xz stream's six).
    static constexpr size_t kPeekMost = 6;

    // Read once, never seeked: standard input, a pipe, any file that is
    // not regular, and whatever is decompressed.
    virtual bool is_stream() const = 0;
    // The file's size where it is known (for standard input, what is left
    // of it from where it stands), else nullopt; a compressed file's own,
    // not what it holds.
    virtual std::optional<uint64_t> size() const = 0;
    // The size of what a compressed file holds, where its format says it
    // before it is decompressed (an xz file's index, zstd's frame
    // headers); nullopt for any other input.
    virtual std::optional<uint64_t> stated_size() const { return std::nullopt; }
    // Bytes of the file read or passed over since the start (or the last
    // rewind()): of a compressed file, its own bytes taken in so far, for
    // progress against size().
    virtual uint64_t consumed() const = 0;
    // Up to `length` (at most kPeekMost) of the next bytes into `buffer`,
    // fewer only where the input ends; read() hands them on. Throws
    // Failure.
    virtual size_t peek(unsigned char *buffer, size_t length) = 0;
    // Back to the start, for another pass: only where is_stream() is false.
    virtual void rewind() = 0;
};

// The bytes an input has looked at ahead of its reader, to be handed out
// before the rest.
class Lookahead {
public:
    // Up to `length` (at most kPeekMost) of the next bytes into `buffer`;
    // those not yet held are read with `read(into, most)`, which returns 0
    // at the input's end.
    template <typename Read> size_t peek(unsigned char *buffer, size_t length, Read &&read)
    {
        length = std::min(length, ImageInput::kPeekMost);
        if (at_ != 0) {
            std::memmove(bytes_.data(), bytes_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        while (end_ < length) {
            size_t n = read(bytes_.data() + end_, length - end_);
            if (n == 0)
                break;
            end_ += n;
        }
        size_t n = std::min(length, end_);
        std::memcpy(buffer, bytes_.data(), n);
        return n;
    }
    // Hands out up to `length` of the bytes held; how many.
    size_t take(void *buffer, size_t length)
    {
        size_t n = std::min(length, end_ - at_);
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    // Passes over up to `length` of the bytes held; how many.
    size_t pass(uint64_t length)
    {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, end_ - at_));
        at_ += n;
        return n;
    }
    void clear() { at_ = end_ = 0; }

private:
    std::array<unsigned char, ImageInput::kPeekMost> bytes_{};
    size_t at_ = 0;
    size_t end_ = 0;
};

// Passes over the next `length` bytes of a stream, read with `read(into,
// most)` (0 at the stream's end) into `scratch`, made on the first call
// that needs it; how many there were.
template <typename Read>
uint64_t read_past(uint64_t length, std::unique_ptr<unsigned char[]> &scratch, Read &&read)
{
    constexpr size_t kScratchSize = 64 * 1024;
    if (!scratch && length > 0)
        scratch = std::make_unique<unsigned char[]>(kScratchSize);
    uint64_t done = 0;
    while (done < length) {
        size_t n = read(scratch.get(),
                        static_cast<size_t>(std::min<uint64_t>(kScratchSize, length - done)));
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

}  // namespace varnel::tool
