// SPDX-License-Identifier: Apache-2.0
// What a compressed file holds (gzip, xz, zstd, bzip2), decompressed by
// libarchive as it is read: a stream, read once from its start, whatever
// the file under it is, with no copy of it anywhere. The file is read
// through the input already opened to recognise it, its first bytes
// handed on, so that nothing is opened twice.
#pragma once

#include <archive.h>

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
    // `format`. Throws Failure: libarchive finds no such stream there, or
    // one that fails already in the bytes it reads to start.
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

    // libarchive's read callback: the next bytes of the file, into
    // chunk_.
    static la_ssize_t read_file(struct archive *archive, void *self, const void **bytes);
    // Up to `length` decompressed bytes into `buffer`, fewer only at the
    // end, past what is held. Throws Failure.
    size_t decompress(void *buffer, size_t length);
    // The failure of the decompressor, or of the file under it, as it
    // stands now.
    [[noreturn]] void fail(const std::string &what) const;
    [[noreturn]] void fail() const;

    // Declared before the archive, which reads it to the last.
    std::unique_ptr<FdInput> file_;
    Format format_;
    std::unique_ptr<unsigned char[]> chunk_;
    // What read_file() failed with, for the caller, past libarchive.
    std::exception_ptr file_failure_;
    std::unique_ptr<struct archive, ArchiveFree> archive_;
    bool ended_ = false;
    // Bytes libarchive has handed out, held ones among them.
    uint64_t decompressed_ = 0;
    Lookahead held_;
    // What skip() passes over is decompressed into this, made on the first
    // skip.
    std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace varnel::tool
