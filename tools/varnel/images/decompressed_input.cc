// SPDX-License-Identifier: Apache-2.0
#include "images/decompressed_input.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "failure.h"
#include "images/stated_size.h"

namespace varnel::tool {
namespace {

// What the decoder is handed of the file at a time: a pipe's writer is
// waited for until this much has come, or the end.
constexpr size_t kChunkSize = 256 * 1024;

// Values as load_le32() gives them, so the bytes in the file run the other way: 28 B5 2F FD for
// zstd.
constexpr uint32_t kZstdMagic = 0xFD2FB528;
constexpr uint32_t kLz4FrameMagic = 0x184D2204;
constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
// zstd's and lz4's alike: 16 magics, then the frame's length.
constexpr uint32_t kSkippableMagic = 0x184D2A50;
// Drops the low four bits, so that 0x184D2A50 to 0x184D2A5F all match.
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;

const char *format_name(DecompressedInput::Format format)
{
    switch (format) {
    case DecompressedInput::Format::kGzip:
        return "gzip";
    case DecompressedInput::Format::kXz:
        return "xz";
    case DecompressedInput::Format::kZstd:
        return "zstd";
    case DecompressedInput::Format::kBzip2:
        return "bzip2";
    case DecompressedInput::Format::kLz4:
        return "lz4";
    // Reached for kSkippableFrames, when a message is needed before the frame after them has told
    // the format.
    default:
        return "zstd or lz4";
    }
}

bool begins_with(const unsigned char *bytes, size_t length, const char *magic, size_t magic_length)
{
    // The length is tested first, so that a file shorter than the magic is never compared past its
    // own bytes.
    return length >= magic_length && std::memcmp(bytes, magic, magic_length) == 0;
}

std::unique_ptr<Decoder> make_decoder(DecompressedInput::Format format)
{
    switch (format) {
    case DecompressedInput::Format::kGzip:
        return make_gzip_decoder();
    case DecompressedInput::Format::kXz:
        return make_xz_decoder();
    case DecompressedInput::Format::kZstd:
        return make_zstd_decoder();
    case DecompressedInput::Format::kBzip2:
        return make_bzip2_decoder();
    case DecompressedInput::Format::kLz4:
        return make_lz4_decoder();
    default:
        // The constructor replaces kSkippableFrames with the real format before it asks for a
        // decoder.
        throw std::logic_error("no decoder for skippable frames");
    }
}

}  // namespace

std::optional<DecompressedInput::Format> DecompressedInput::recognise(ImageInput &file)
{
    unsigned char first[kPeekMost];
    // Peeked, not read, so the bytes are still there for whoever reads the file next.
    const size_t n = file.peek(first, sizeof(first));
    if (begins_with(first, n, "\x1f\x8b", 2))
        return Format::kGzip;
    // The literal is split because the 7 is a hex digit and would be taken into the \xfd escape.
    // The length is passed because the magic ends in a zero byte.
    if (begins_with(first, n,
                    "\xfd"
                    "7zXZ\0",
                    6))
        return Format::kXz;
    // The digit is the size of bzip2's blocks, in 100 kB.
    if (begins_with(first, n, "BZh", 3) && n >= 4 && first[3] >= '1' && first[3] <= '9')
        return Format::kBzip2;
    // lzop's first bytes are nine, its own to the sixth.
    if (begins_with(first, n, "\x89LZO\0\r", 6))
        throw Failure(file.name() +
                      ": an lzop file: varnel cannot decompress lzop; decompress it first");
    // The magics left to try are 32-bit numbers; a shorter file is in none of these formats.
    if (n < 4)
        return std::nullopt;
    const uint32_t magic = load_le32(first);
    if (magic == kZstdMagic)
        return Format::kZstd;
    if (magic == kLz4FrameMagic || magic == kLz4LegacyMagic)
        return Format::kLz4;
    if ((magic & kSkippableMask) == kSkippableMagic)
        return Format::kSkippableFrames;
    return std::nullopt;
}

DecompressedInput::DecompressedInput(std::unique_ptr<FdInput> file, Format format)
    : file_(std::move(file)), format_(format), chunk_(std::make_unique<unsigned char[]>(kChunkSize))
{
    // Comes before the decoder is made, as the frame after the skippable ones decides which it is.
    // It already reads through `chunk_`.
    if (format_ == Format::kSkippableFrames)
        format_ = pass_skippable_frames();
    try {
        decoder_ = make_decoder(format_);
        // A stream has no size before it has ended.
        if (!file_->is_stream() && format_ == Format::kXz)
            stated_ = xz_stated_size(*file_);
        else if (!file_->is_stream() && format_ == Format::kZstd)
            stated_ = zstd_stated_size(*file_);
    } catch (const DecodeFailure &failure) {
        // Gives the decoder's bare words the file's name and position, as a Failure.
        fail(failure.what);
    }
}

DecompressedInput::Format DecompressedInput::pass_skippable_frames()
{
    for (;;) {
        // A frame's magic and the length of its content, four bytes each.
        if (hold(8) < 8)
            fail("the file ends inside a skippable frame, before any other");
        const uint32_t magic = load_le32(chunk_.get() + in_at_);
        // `in_at_` is left on the magic, so the decoder gets its frame from the first byte.
        if (magic == kZstdMagic)
            return Format::kZstd;
        if (magic == kLz4FrameMagic || magic == kLz4LegacyMagic)
            return Format::kLz4;
        if ((magic & kSkippableMask) != kSkippableMagic)
            fail("byte " + std::to_string(file_at()) +
                 " of the file begins neither a zstd nor an lz4 frame, where its skippable "
                 "frames end");
        uint64_t length = load_le32(chunk_.get() + in_at_ + 4);
        in_at_ += 8;
        // Part of the content may be in the chunk already; only the rest is skipped in the file.
        // With 262136 bytes held after the header, a frame of 300000 leaves 37864 to skip.
        const size_t held = std::min<uint64_t>(length, in_end_ - in_at_);
        in_at_ += held;
        length -= held;
        if (length != 0 && file_->skip(length) != length)
            fail("the file ends inside a skippable frame, before any other");
    }
}

size_t DecompressedInput::hold(size_t length)
{
    // More than the chunk can never be held at once, so the caller has to go by the count
    // returned.
    length = std::min(length, kChunkSize);
    while (in_end_ - in_at_ < length && !file_ended_) {
        if (in_at_ == in_end_) {
            in_at_ = in_end_ = 0;
        } else if (kChunkSize - in_at_ < length) {
            // Moves what is held to the front only when the room from `in_at_` on is too short.
            // Pointers into the chunk taken before a call to hold() may therefore point at other
            // bytes after it.
            std::memmove(chunk_.get(), chunk_.get() + in_at_, in_end_ - in_at_);
            in_end_ -= in_at_;
            in_at_ = 0;
        }
        // Reads as much as fits, not just what was asked for. There is room for at least a byte
        // here, so 0 can only mean the file's end.
        const size_t n = file_->read(chunk_.get() + in_end_, kChunkSize - in_end_);
        file_ended_ = n == 0;
        in_end_ += n;
    }
    return in_end_ - in_at_;
}

size_t DecompressedInput::decompress(unsigned char *buffer, size_t length)
{
    size_t done = 0;
    // Stops as soon as the buffer is full, even just after a stream's end. What follows that
    // stream, and the stated size, are looked at only in a call that still wants bytes.
    while (done < length && state_ != State::kEnded) {
        if (state_ == State::kBetween) {
            after_stream();
            continue;
        }
        if (state_ == State::kPadding) {
            pass_zeros();
            continue;
        }
        if (in_at_ == in_end_)
            hold(1);
        // The end is known only once a read has given nothing, so the decoder may first see the
        // file's last bytes with `last` false.
        const bool last = file_ended_;
        Decoder::Step step;
        try {
            step = decoder_->decode(chunk_.get() + in_at_, in_end_ - in_at_, buffer + done,
                                    length - done, last);
        } catch (const DecodeFailure &failure) {
            // Counted before failing, so that the message says how far the output really got.
            decompressed_ += failure.made;
            fail(failure.what);
        }
        in_at_ += step.used;
        done += step.made;
        decompressed_ += step.made;
        if (step.ended) {
            state_ = State::kBetween;
            // Has to follow the move of `in_at_`, from which file_at() works out the position.
            stream_end_ = file_at();
        } else if (step.used == 0 && step.made == 0) {
            // The decoder wants more of the file at once than it holds.
            if (last)
                fail(std::string("the file ends before its ") + format_name(format_) +
                     " stream does (cut short)");
            // Asks for one byte more than is held: a decoder stuck on 3 bytes gets at least 4. If
            // the file has no more, `file_ended_` is set and the next turn decodes with `last`
            // true.
            hold(in_end_ - in_at_ + 1);
        }
    }
    return done;
}

void DecompressedInput::after_stream()
{
    const size_t magic = decoder_->magic_length();
    // At least one byte is asked for even where the decoder has no magic, to tell the file's end
    // from something that follows.
    const size_t n = hold(std::max<size_t>(magic, 1));
    if (n == 0)
        return end();
    const unsigned char *next = chunk_.get() + in_at_;
    if (next[0] == 0) {
        state_ = State::kPadding;
        zeros_from_ = file_at();
        return;
    }
    // begins_stream() reads as many bytes as the magic has without a check of its own, so `n` has
    // to cover them.
    if (magic != 0 && n >= magic && decoder_->begins_stream(next)) {
        try {
            decoder_->restart();
        } catch (const DecodeFailure &failure) {
            fail(failure.what);
        }
        state_ = State::kInStream;
        return;
    }
    fail("what follows its " + std::string(format_name(format_)) + " stream that ends at byte " +
         std::to_string(stream_end_) + " of the file is neither another stream nor zeros");
}

void DecompressedInput::pass_zeros()
{
    // Goes through the zeros a chunk at a time, to the file's end, however many there are.
    while (hold(1) != 0) {
        const unsigned char *from = chunk_.get() + in_at_, *to = chunk_.get() + in_end_;
        const unsigned char *other = std::find_if(from, to, [](unsigned char b) { return b != 0; });
        // Moved before the test, so that file_at() names the byte that is not zero: with zeros
        // from byte 1000 and an odd byte at 1512, the message says 1512.
        in_at_ += static_cast<size_t>(other - from);
        if (other != to)
            fail("byte " + std::to_string(file_at()) +
                 " of the file is not zero, where zeros from byte " + std::to_string(zeros_from_) +
                 " follow its last " + format_name(format_) + " stream");
    }
    end();
}

void DecompressedInput::end()
{
    state_ = State::kEnded;
    // The total is over all the streams together. Without a stated size there is nothing to
    // compare, and the end is accepted as it is.
    if (stated_ && decompressed_ != *stated_)
        fail("it holds " + std::to_string(decompressed_) + " bytes, where its " +
             (format_ == Format::kXz ? "index says " : "frames say ") + std::to_string(*stated_));
}

size_t DecompressedInput::peek(unsigned char *buffer, size_t length)
{
    // Bytes peeked at are decompressed now and kept in `held_` for the next read() or skip();
    // `decompressed_` has counted them by then.
    return held_.peek(buffer, length, [this](void *into, size_t most) {
        return decompress(static_cast<unsigned char *>(into), most);
    });
}

size_t DecompressedInput::read(void *buffer, size_t length)
{
    auto *out = static_cast<unsigned char *>(buffer);
    // Held bytes come earlier in the stream than anything decompress() would give now, so they go
    // out first.
    size_t done = held_.take(out, length);
    return done + decompress(out + done, length - done);
}

uint64_t DecompressedInput::skip(uint64_t length)
{
    uint64_t done = held_.pass(length);
    // Nothing can be jumped over in a compressed stream: what is left after the held bytes is
    // decompressed and dropped, so a corrupt part makes a skip fail too.
    return done + read_past(length - done, scratch_, [this](void *into, size_t most) {
               return decompress(static_cast<unsigned char *>(into), most);
           });
}

void DecompressedInput::rewind()
{
    // A std::logic_error, not a Failure, as it is the calling code that is wrong and not the file.
    throw std::logic_error("a decompressed stream is read only once");
}

void DecompressedInput::fail(const std::string &what) const
{
    std::string text = "cannot decompress ";
    text += name();
    text += " (";
    text += format_name(format_);
    text += ") past byte ";
    text += std::to_string(decompressed_);
    text += " of what it holds, ";
    // Counts everything read from the file, bytes still waiting in the chunk among them, so it can
    // lie past the place where decoding stopped.
    text += std::to_string(file_->consumed());
    text += " bytes of it read: ";
    text += what;
    throw Failure(text);
}

}  // namespace varnel::tool
