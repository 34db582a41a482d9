// SPDX-License-Identifier: Apache-2.0
#include "images/decompressed_input.h"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "failure.h"

namespace varnel::tool {
namespace {

// What libarchive is handed of the file at a time: a pipe's writer is
// waited for until this much has come, or the end.
constexpr size_t kChunkSize = 256 * 1024;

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
      chunk_(std::make_unique<unsigned char[]>(kChunkSize)), archive_(archive_read_new())
{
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
    if (status == ARCHIVE_EOF)
        ended_ = true;
    else if (status != ARCHIVE_OK)
        fail();
    // libarchive reads what no filter takes as it is: first bytes that
    // only look like the format's.
    if (archive_filter_count(archive) < 2) {
        std::string what = "what follows its first bytes is no ";
        what += format_name(format_);
        what += " stream";
        fail(what);
    }
}

la_ssize_t DecompressedInput::read_file(struct archive *archive, void *self, const void **bytes)
{
    auto *input = static_cast<DecompressedInput *>(self);
    // Nothing is thrown through libarchive's C: the failure waits for the
    // call that gets the error.
    try {
        size_t n = input->file_->read(input->chunk_.get(), kChunkSize);
        *bytes = input->chunk_.get();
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
    size_t done = 0;
    while (done < length && !ended_) {
        la_ssize_t n = archive_read_data(archive_.get(), out + done, length - done);
        if (n < 0)
            fail();
        ended_ = n == 0;
        done += static_cast<size_t>(n);
        decompressed_ += static_cast<uint64_t>(n);
    }
    return done;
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
