// SPDX-License-Identifier: Apache-2.0
// An image to put on a partition, or to compare with one: what it says of
// each stretch of the partition, in order from its first byte, whatever
// the file holding it is (a raw image, with holes or not, or a stream; an
// Android sparse image, in one piece or several).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnel::tool {

class FdInput;

// One stretch of the image. Extents come in order, each beginning where
// the one before ended, the first at 0.
struct Extent {
    enum class Kind {
        kData,      // bytes the image defines: read them with read_data()
        kZero,      // zeros the image defines (a hole, a FILL of 0)
        kDontCare,  // bytes the image leaves open (DONT_CARE)
    };
    Kind kind;
    uint64_t offset;  // bytes from the image's start
    uint64_t length;  // bytes, never 0
};

class Source {
public:
    virtual ~Source() = default;

    // What it is, for messages and the summary: "raw image", "Android
    // sparse image", "Android sparse image in 3 pieces".
    virtual std::string description() const = 0;
    // The image's size in bytes where it is known before reading (a
    // regular file; a sparse image's total_blks × blk_sz; what an xz
    // file's index or zstd's frame headers say), else nullopt (a raw
    // stream).
    virtual std::optional<uint64_t> size() const = 0;

    // The next extent; false once the image has ended. A kData extent's
    // bytes must be read whole, with read_data(), before the next call.
    // A raw stream cannot know where it ends before it gets there (even
    // where a compressed file's index says its size): it comes as kData
    // extents of 1 MiB, and the last may
    // hold fewer bytes than its length says. read_data() returning 0
    // before `length` bytes is the image's end, and next() then returns
    // false.
    // Throws Failure for an input that cannot be read or that is malformed,
    // with the offset (in the input) of what is wrong.
    virtual bool next(Extent *extent) = 0;
    // Up to `length` bytes of the current kData extent, in order, into
    // `buffer`; how many were read, 0 once the extent is done. The bytes
    // of a FILL of another pattern than 0 come as data too. Throws Failure.
    virtual size_t read_data(void *buffer, size_t length) = 0;
    // Checks that need the image whole (an Android sparse image's
    // image_checksum), once next() has returned false. CRC32 chunks are
    // checked by next() as they come. Throws Failure naming what does not
    // match.
    virtual void finish() = 0;

    // Bytes of the input read so far, and the input's size where it is
    // known (a regular file's): for progress, which can be shown against
    // the input even where the image's size is not known.
    virtual uint64_t input_read() const = 0;
    virtual std::optional<uint64_t> input_size() const = 0;
};

// Opens the image at `paths` ("-" for standard input, a stream), before any
// private root is entered (the paths are the machine's), each
// recognised by its first bytes, never by its name: a gzip, xz, zstd,
// bzip2 or lz4 stream is decompressed as it is read, and what it holds is
// then told as a file's bytes are, but only whether it is an Android
// sparse image (magic 0xed26ff3a, little-endian), else a raw image, never
// decompressed again; an lzop file is refused. What is decompressed is a
// stream: a raw image in it has no size before its end but what an xz
// index or zstd's frame headers say, a sparse one its header's.
// Several paths are the pieces of one Android sparse image, in order (each
// describes the whole image, with DONT_CARE around its part; pieces whose
// data overlap, or come out of order, are refused), each compressed or not:
// anything else given as several is refused. `as_is`: one path, whose
// bytes are the raw image as they stand, whatever its first bytes say.
// Throws Failure (a file that cannot be opened, a malformed sparse
// header, a compressed stream that fails in its first bytes or whose index
// cannot be read: what can be checked before anything is written).
std::unique_ptr<Source> open_source(const std::vector<std::string> &paths, bool as_is = false);

// The image a fastboot client sent, in the regular file `file`: an Android
// sparse image (one piece of a larger one, maybe) where its first bytes say
// so, else raw bytes as they stand, never decompressed, as a device's
// bootloader takes them. The download came whole (its size was announced
// and every byte of it received), so a sparse piece that ends one chunk
// short of its count, at a chunk's end, is one the client cut without its
// last DONT_CARE, and the blocks it leaves are taken as that
// (sparse::Ending::kLastDontCareLeftOut); one cut anywhere else is refused.
// Throws Failure (a malformed sparse header).
std::unique_ptr<Source> open_received(std::unique_ptr<FdInput> file);

}  // namespace varnel::tool
