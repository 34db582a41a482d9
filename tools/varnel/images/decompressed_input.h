// SPDX-License-Identifier: Apache-2.0
// What a compressed file holds (gzip, xz, zstd, bzip2), decompressed as
// it is read: a stream, read once from its start, whatever the file under
// it is, with no copy of it anywhere. The file is read through the input
// already opened to recognise it, its first bytes handed on, so that
// nothing is opened twice.
// gzip is inflated by zlib, which checks each member's CRC32 and length
// against its trailer: libarchive checks neither, and a member whose
// deflate data stays valid after a byte has gone wrong would reach the
// partition as if it were sound. The others are libarchive's, whose
// decompressors check what their formats carry.
#pragma once

#include <archive.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/errno_guard.h"
#include "images/fd_input.h"
#include "images/image_input.h"

namespace varnel::tool {

class DecompressedInput : public ImageInput {
public:
    enum class Format { kGzip, kXz, kZstd, kBzip2 };

    // The compression that `file`'s first bytes say it is in, if any.
    // Throws Failure.
    static std::optional<Format> recognise(ImageInput &file);

    // Starts decompressing `file`, whose first bytes say it is in
    // `format`. Throws Failure: there is no such stream there (of gzip, no
    // member's header), or one that fails already in the bytes it reads to
    // start.
    DecompressedInput(std::unique_ptr<FdInput> file, Format format);
    DecompressedInput(const DecompressedInput &) = delete;
    DecompressedInput &operator=(const DecompressedInput &) = delete;

    const std::string &name() const override { return file_->name(); }
    size_t read(void *buffer, size_t length) override;
    uint64_t skip(uint64_t length) override;

    bool is_stream() const override { return true; }
    std::optional<uint64_t> size() const override { return file_->size(); }
    uint64_t consumed() const override { return file_->consumed(); }
    size_t peek(unsigned char *buffer, size_t length) override;
    void rewind() override;

private:
    struct ArchiveFree {
        void operator()(struct archive *archive) const
        {
            ErrnoGuard keep;
            archive_read_free(archive);
        }
    };

    // zlib's state for a gzip stream, made once for all its members.
    class Inflater {
    public:
        // Throws std::bad_alloc, or Failure where the zlib the tool runs
        // with cannot be the one it was built with.
        Inflater();
        Inflater(const Inflater &) = delete;
        Inflater &operator=(const Inflater &) = delete;
        ~Inflater()
        {
            ErrnoGuard keep;
            inflateEnd(&stream);
        }
        // On to the next member, whose header is yet to be read.
        void next_member();

        z_stream stream{};
        // Only its `done` is read: 1 once the member's header has been.
        gz_header header{};
    };

    void open_archive();
    void open_gzip();
    // libarchive's read callback: the next bytes of the file, into the
    // half of chunk_ not read into last.
    static la_ssize_t read_file(struct archive *archive, void *self, const void **bytes);
    // Up to `length` decompressed bytes into `buffer`, fewer only at the
    // end, past what is held. Throws Failure.
    size_t decompress(void *buffer, size_t length);
    size_t inflate_gzip(unsigned char *buffer, size_t length);
    // The next bytes of the file handed to zlib; false at its end.
    bool refill();
    // What follows the end of the last stream libarchive found: zeros,
    // passed over to the end of the file. Throws Failure for anything
    // else.
    void after_streams();
    // What follows a gzip member that has ended, where the file goes on:
    // true for another member, to be inflated; false for zeros (passed
    // over, as far as the bytes held go). Throws Failure for anything
    // else.
    bool after_member();
    // The failure of zlib, where inflate() returned `status`.
    [[noreturn]] void fail_inflate(int status) const;
    // A gzip member's failure, in zlib's words or ours: where its header
    // is not whole, what the member was to be is told first.
    [[noreturn]] void fail_in_member(const std::string &said) const;
    // The failure of the decompressor, or of the file under it, as it
    // stands now.
    [[noreturn]] void fail(const std::string &what) const;
    [[noreturn]] void fail() const;

    // Declared before the archive, which reads it to the last.
    std::unique_ptr<FdInput> file_;
    Format format_;
    // What the file is read into. libarchive's is two halves, read into in
    // turn: it lets go of a block it was handed only once it asks for the
    // next, so what it read past its last stream and left is in the last
    // two it was handed when it ends. Of each half, how much it holds, and
    // the half read into last.
    std::unique_ptr<unsigned char[]> chunk_;
    size_t lengths_[2] = {0, 0};
    size_t newest_ = 1;
    // What read_file() failed with, for the caller, past libarchive.
    std::exception_ptr file_failure_;
    // One of the two, as `format_` says.
    std::unique_ptr<struct archive, ArchiveFree> archive_;
    std::optional<Inflater> inflater_;
    bool ended_ = false;
    // Of gzip: whether a member is being inflated, else one has ended and
    // what follows is yet to be told; whether zeros have followed the last;
    // where in the file the last member that ended did; members begun.
    bool in_member_ = false;
    bool padding_ = false;
    uint64_t member_end_ = 0;
    uint64_t members_ = 0;
    // Bytes the decompressor has handed out, held ones among them.
    uint64_t decompressed_ = 0;
    Lookahead held_;
    // What skip() passes over is decompressed into this, made on the first
    // skip.
    std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace varnel::tool
