// SPDX-License-Identifier: Apache-2.0
// What a compressed file holds (gzip, xz, zstd, bzip2, lz4), decompressed
// as it is read: a stream, read once from its start, whatever the file
// under it is, with no copy of it anywhere. The file is read through the
// input already opened to recognise it, its first bytes handed on, so
// that nothing is opened twice. Each format is undone by its own library
// (images/decoder.h), and one layer only: what it holds is handed on as
// it stands, a gzip ramdisk inside an xz file as the ramdisk's bytes. No
// program is ever run to decompress.
// Streams of a format may follow one another, as its own program reads
// them; zeros after the last (a file copied in whole blocks) are passed
// over; anything else after a stream's end is refused, as it may be a
// stream whose first bytes have gone wrong, its data lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "images/decoder.h"
#include "images/fd_input.h"
#include "images/image_input.h"

namespace varnel::tool {

class DecompressedInput : public ImageInput {
public:
    // kSkippableFrames: a file that begins with skippable frames, which
    // zstd and lz4 share (pzstd writes one first); the frame after them
    // tells which.
    enum class Format { kGzip, kXz, kZstd, kBzip2, kLz4, kSkippableFrames };

    // The compression that `file`'s first bytes say it is in, if any.
    // Throws Failure, for a file in a compression the tool cannot undo
    // (lzop) too: it is never taken for a raw image.
    static std::optional<Format> recognise(ImageInput &file);

    // Starts decompressing `file`, whose first bytes say it is in
    // `format`, and reads what its format says of the size it holds.
    // Throws Failure: skippable frames that no frame follows, a file
    // whose index cannot be read (an xz file cut short), a file that
    // cannot be read.
    DecompressedInput(std::unique_ptr<FdInput> file, Format format);
    DecompressedInput(const DecompressedInput &) = delete;
    DecompressedInput &operator=(const DecompressedInput &) = delete;

    const std::string &name() const override { return file_->name(); }
    size_t read(void *buffer, size_t length) override;
    uint64_t skip(uint64_t length) override;

    bool is_stream() const override { return true; }
    std::optional<uint64_t> size() const override { return file_->size(); }
    std::optional<uint64_t> stated_size() const override { return stated_; }
    uint64_t consumed() const override { return file_->consumed(); }
    size_t peek(unsigned char *buffer, size_t length) override;
    void rewind() override;

private:
    enum class State { kInStream, kBetween, kPadding, kEnded };

    // Up to `length` decompressed bytes into `buffer`, fewer only at the
    // end. Throws Failure.
    size_t decompress(unsigned char *buffer, size_t length);
    // At least `length` (at most the chunk's) bytes of the file held from
    // `in_at_` on, fewer only where the file ends; how many.
    size_t hold(size_t length);
    // Where in the file the next byte held is.
    uint64_t file_at() const { return file_->consumed() - (in_end_ - in_at_); }
    // Passes over the skippable frames the file begins with; the format
    // of the frame after them.
    Format pass_skippable_frames();
    // A stream has ended: another begins, zeros follow, or the file ends.
    void after_stream();
    void pass_zeros();
    // The file and what it held have ended: what it held must be what its
    // format said it would.
    void end();
    [[noreturn]] void fail(const std::string &what) const;

    std::unique_ptr<FdInput> file_;
    Format format_;
    std::unique_ptr<Decoder> decoder_;
    // What is read of the file, handed to the decoder from `in_at_` to
    // `in_end_`; whether the file has ended after it.
    std::unique_ptr<unsigned char[]> chunk_;
    size_t in_at_ = 0;
    size_t in_end_ = 0;
    bool file_ended_ = false;
    State state_ = State::kInStream;
    // Where in the file the last stream that ended did, and where zeros
    // after it began.
    uint64_t stream_end_ = 0;
    uint64_t zeros_from_ = 0;
    // Bytes the decoder has handed out, held ones among them.
    uint64_t decompressed_ = 0;
    std::optional<uint64_t> stated_;
    Lookahead held_;
    // What skip() passes over is decompressed into this, made on the first
    // skip.
    std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace varnel::tool
