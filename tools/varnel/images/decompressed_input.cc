// SPDX-License-Identifier: Apache-2.0
#include "images/decompressed_input.h"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "failure.h"

namespace varnel::tool {
namespace {

// What the decompressor is handed of the file at a time: a pipe's writer
// is waited for until this much has come, or the end.
constexpr size_t kChunkSize = 256 * 1024;
static_assert(kChunkSize <= UINT_MAX, "zlib counts its input in unsigned int");

// The most zlib is handed to fill in one call: it counts in unsigned int.
constexpr size_t kInflateMost = size_t{1} << 30;

// A gzip stream to zlib: 15 for its largest window, 16 for gzip's framing
// (and no other, not zlib's).
constexpr int kGzipWindowBits = 15 + 16;

// A gzip file that stops inside a member; zlib has no words for it.
constexpr const char *kTruncated = "truncated gzip input";

const char *format_name(DecompressedInput::Format format)
{
    switch (format) {
    case DecompressedInput::Format::kGzip:
        return "gzip";
    case DecompressedInput::Format::kXz:
        return "xz";
    case DecompressedInput::Format::kZstd:
        return "zstd";
    default:
        return "bzip2";
    }
}

bool begins_with(const unsigned char *bytes, size_t length, const char *magic, size_t magic_length)
{
    return length >= magic_length && std::memcmp(bytes, magic, magic_length) == 0;
}

}  // namespace

std::optional<DecompressedInput::Format> DecompressedInput::recognise(ImageInput &file)
{
    unsigned char first[kPeekMost];
    const size_t n = file.peek(first, sizeof(first));
    if (begins_with(first, n, "\x1f\x8b", 2))
        return Format::kGzip;
    if (begins_with(first, n,
                    "\xfd"
                    "7zXZ\0",
                    6))
        return Format::kXz;
    if (begins_with(first, n, "\x28\xb5\x2f\xfd", 4))
        return Format::kZstd;
    // The digit is the size of bzip2's blocks, in 100 kB.
    if (begins_with(first, n, "BZh", 3) && n >= 4 && first[3] >= '1' && first[3] <= '9')
        return Format::kBzip2;
    return std::nullopt;
}

DecompressedInput::DecompressedInput(std::unique_ptr<FdInput> file, Format format)
    : file_(std::move(file)), format_(format),
      chunk_(
          std::make_unique<unsigned char[]>(format == Format::kGzip ? kChunkSize : 2 * kChunkSize))
{
    if (format_ == Format::kGzip)
        open_gzip();
    else
        open_archive();
}

DecompressedInput::Inflater::Inflater()
{
    switch (inflateInit2(&stream, kGzipWindowBits)) {
    case Z_OK:
        break;
    case Z_MEM_ERROR:
        throw std::bad_alloc();
    default:
        // The zlib the tool runs with is not the one it was built with.
        throw Failure(std::string("zlib cannot be started: ") +
                      (stream.msg ? stream.msg : "no such version"));
    }
    // zlib tells in `header` when it has read a member's header whole (1),
    // or found bytes that are none (-1).
    if (inflateGetHeader(&stream, &header) != Z_OK) {
        inflateEnd(&stream);
        throw std::logic_error("zlib's stream takes no gzip header");
    }
}

void DecompressedInput::Inflater::next_member()
{
    header.done = 0;
    // A reset forgets the header it was to fill in.
    if (inflateReset(&stream) != Z_OK || inflateGetHeader(&stream, &header) != Z_OK)
        throw std::logic_error("zlib's stream is not in use");
}

void DecompressedInput::open_gzip()
{
    inflater_.emplace();
    in_member_ = true;
    members_ = 1;
    // The first member's header, and nothing of its data: a file that only
    // begins as gzip fails here, as libarchive's streams fail when opened.
    z_stream &z = inflater_->stream;
    unsigned char none;
    while (inflater_->header.done != 1) {
        if (z.avail_in == 0 && !refill())
            fail_in_member(kTruncated);
        z.next_out = &none;
        z.avail_out = 0;
        int status = inflate(&z, Z_BLOCK);
        if (status != Z_OK && status != Z_BUF_ERROR)
            fail_inflate(status);
    }
}

void DecompressedInput::open_archive()
{
    archive_.reset(archive_read_new());
    struct archive *archive = archive_.get();
    if (!archive)
        throw std::bad_alloc();
    // The raw format takes whatever the filters decompress as one entry;
    // the empty one is a stream that holds nothing, which raw refuses.
    if (archive_read_support_format_raw(archive) != ARCHIVE_OK ||
        archive_read_support_format_empty(archive) != ARCHIVE_OK ||
        archive_read_support_filter_all(archive) < ARCHIVE_WARN)
        fail();
    if (archive_read_open(archive, this, nullptr, read_file, nullptr) != ARCHIVE_OK)
        fail();
    struct archive_entry *entry;
    int status = archive_read_next_header(archive, &entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_EOF)
        fail();
    // libarchive reads what no filter takes as it is: first bytes that
    // only look like the format's.
    if (archive_filter_count(archive) < 2) {
        std::string what = "what follows its first bytes is no ";
        what += format_name(format_);
        what += " stream";
        fail(what);
    }
    if (status == ARCHIVE_EOF) {
        ended_ = true;
        after_streams();
    }
}

la_ssize_t DecompressedInput::read_file(struct archive *archive, void *self, const void **bytes)
{
    auto *input = static_cast<DecompressedInput *>(self);
    // Nothing is thrown through libarchive's C: the failure waits for the
    // call that gets the error.
    try {
        const size_t half = input->newest_ ^ 1;
        unsigned char *into = input->chunk_.get() + half * kChunkSize;
        const size_t n = input->file_->read(into, kChunkSize);
        // At the end of the file the last block stays where it was.
        if (n != 0) {
            input->lengths_[half] = n;
            input->newest_ = half;
        }
        *bytes = into;
        return static_cast<la_ssize_t>(n);
    } catch (...) {
        input->file_failure_ = std::current_exception();
        archive_set_error(archive, EIO, "the file cannot be read");
        return ARCHIVE_FATAL;
    }
}

size_t DecompressedInput::decompress(void *buffer, size_t length)
{
    auto *out = static_cast<unsigned char *>(buffer);
    if (inflater_)
        return inflate_gzip(out, length);
    size_t done = 0;
    while (done < length && !ended_) {
        la_ssize_t n = archive_read_data(archive_.get(), out + done, length - done);
        if (n < 0)
            fail();
        done += static_cast<size_t>(n);
        decompressed_ += static_cast<uint64_t>(n);
        if (n == 0) {
            ended_ = true;
            after_streams();
        }
    }
    return done;
}

void DecompressedInput::after_streams()
{
    // libarchive ends where its format's last stream does, and leaves what
    // follows unread: of bzip2 it takes another stream only where one
    // begins whole, so a stream whose header has gone wrong, and all the
    // data after it, would be lost with no word. Zeros are padding, as
    // after gzip's last member (xz's own takes them already); anything
    // else is refused. What the client layer has handed on is what the
    // decompressor has used of the file.
    const la_int64_t used = archive_filter_bytes(archive_.get(), -1);
    const uint64_t read = file_->consumed();
    if (used < 0 || static_cast<uint64_t>(used) > read)
        fail("libarchive cannot tell how much of the file its stream took");
    const uint64_t end = static_cast<uint64_t>(used);
    uint64_t left = read - end;
    // The bytes it read past the end and left, in the last two halves it
    // was handed, oldest first.
    const size_t newest = newest_, older = newest_ ^ 1;
    if (left > lengths_[newest] + lengths_[older])
        fail("libarchive holds more of the file than it was handed last");
    auto not_zero = [&](const unsigned char *bytes, size_t length, uint64_t at) {
        const unsigned char *other =
            std::find_if(bytes, bytes + length, [](unsigned char b) { return b != 0; });
        if (other == bytes + length)
            return;
        fail("byte " + std::to_string(at + static_cast<uint64_t>(other - bytes)) +
             " of the file is not zero, where its last " + format_name(format_) +
             " stream ended at byte " + std::to_string(end));
    };
    const unsigned char *halves = chunk_.get();
    if (left > lengths_[newest]) {
        const size_t from_older = static_cast<size_t>(left - lengths_[newest]);
        not_zero(halves + older * kChunkSize + lengths_[older] - from_older, from_older, end);
        left -= from_older;
    }
    not_zero(halves + newest * kChunkSize + lengths_[newest] - left, static_cast<size_t>(left),
             read - left);
    // The rest of the file, never read, into the half read longest ago.
    for (;;) {
        const uint64_t at = file_->consumed();
        const size_t n = file_->read(chunk_.get() + older * kChunkSize, kChunkSize);
        if (n == 0)
            break;
        not_zero(chunk_.get() + older * kChunkSize, n, at);
    }
}

size_t DecompressedInput::inflate_gzip(unsigned char *buffer, size_t length)
{
    z_stream &z = inflater_->stream;
    size_t done = 0;
    while (done < length && !ended_) {
        if (z.avail_in == 0 && !refill()) {
            // A gzip file may end only where a member has.
            if (in_member_)
                fail_in_member(kTruncated);
            ended_ = true;
            break;
        }
        if (!in_member_ && !after_member())
            continue;
        // zlib inflates straight into the caller's buffer.
        const auto room = static_cast<uInt>(std::min(length - done, kInflateMost));
        z.next_out = buffer + done;
        z.avail_out = room;
        const int status = inflate(&z, Z_NO_FLUSH);
        const size_t n = room - z.avail_out;
        done += n;
        decompressed_ += n;
        switch (status) {
        case Z_OK:
        case Z_BUF_ERROR:  // no progress: more input wanted
            break;
        case Z_STREAM_END:
            // Its trailer's CRC32 and length matched what it held.
            in_member_ = false;
            member_end_ = file_->consumed() - z.avail_in;
            break;
        default:
            fail_inflate(status);
        }
    }
    return done;
}

bool DecompressedInput::refill()
{
    z_stream &z = inflater_->stream;
    const size_t n = file_->read(chunk_.get(), kChunkSize);
    z.next_in = chunk_.get();
    z.avail_in = static_cast<uInt>(n);
    return n != 0;
}

bool DecompressedInput::after_member()
{
    z_stream &z = inflater_->stream;
    // Members follow one another, as cat of gzip files makes them and as
    // gzip reads them. Zeros after the last are padding (of a file
    // copied in whole blocks), which gzip passes over too, and which can
    // be no member, as each begins with gzip's first bytes. Anything else
    // may be a member whose header has gone wrong, its data lost: refused.
    if (!padding_ && z.next_in[0] != 0) {
        inflater_->next_member();
        in_member_ = true;
        members_++;
        return true;
    }
    padding_ = true;
    Bytef *end = z.next_in + z.avail_in;
    Bytef *other = std::find_if(z.next_in, end, [](Bytef b) { return b != 0; });
    z.next_in = other;
    z.avail_in = static_cast<uInt>(end - other);
    if (other != end) {
        const uint64_t offset = file_->consumed() - (end - other);
        fail("byte " + std::to_string(offset) + " of the file is not zero, where zeros from byte " +
             std::to_string(member_end_) + " follow its last gzip member");
    }
    return false;
}

void DecompressedInput::fail_inflate(int status) const
{
    if (status == Z_MEM_ERROR)
        throw std::bad_alloc();
    const z_stream &z = inflater_->stream;
    fail_in_member(z.msg ? z.msg
                         : "zlib failed (" + std::to_string(status) + ") without saying why");
}

void DecompressedInput::fail_in_member(const std::string &said) const
{
    if (inflater_->header.done == 1)
        fail(said);
    // The header of a member is wrong: the first's says there is no gzip
    // stream at all; a later one's, that what follows the last member that
    // ended is neither another nor zeros.
    if (members_ == 1)
        fail("what follows its first bytes is no gzip stream: " + said);
    fail("what follows its gzip member that ends at byte " + std::to_string(member_end_) +
         " of the file is neither another member nor zeros: " + said);
}

size_t DecompressedInput::peek(unsigned char *buffer, size_t length)
{
    return held_.peek(buffer, length,
                      [this](void *into, size_t most) { return decompress(into, most); });
}

size_t DecompressedInput::read(void *buffer, size_t length)
{
    auto *out = static_cast<unsigned char *>(buffer);
    size_t done = held_.take(out, length);
    return done + decompress(out + done, length - done);
}

uint64_t DecompressedInput::skip(uint64_t length)
{
    uint64_t done = held_.pass(length);
    return done + read_past(length - done, scratch_,
                            [this](void *into, size_t most) { return decompress(into, most); });
}

void DecompressedInput::rewind()
{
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
    text += std::to_string(file_->consumed());
    text += " bytes of it read: ";
    text += what;
    throw Failure(text);
}

void DecompressedInput::fail() const
{
    if (file_failure_)
        std::rethrow_exception(file_failure_);
    const char *said = archive_error_string(archive_.get());
    fail(said ? said : "the decompressor failed without saying why");
}

}  // namespace varnel::tool
