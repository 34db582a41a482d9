// SPDX-License-Identifier: Apache-2.0
// An image's input opened from its path: a regular file, read from its
// start without moving its descriptor's offset, or a stream (standard
// input, a pipe, any file that is not regular) that is read once and never
// seeked, whose first bytes, read to recognise it, are handed on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "failure.h"
#include "images/input.h"

namespace varnel::tool {

class FdInput : public Input {
public:
    // The most bytes peek() looks ahead.
    static constexpr size_t kPeekMost = 4;

    // Opens `path`; "-" is standard input, a stream whatever it is. Throws
    // Failure.
    static std::unique_ptr<FdInput> open(const std::string &path);
    FdInput(const FdInput &) = delete;
    FdInput &operator=(const FdInput &) = delete;

    const std::string &name() const override { return name_; }
    size_t read(void *buffer, size_t length) override;
    uint64_t skip(uint64_t length) override;

    bool is_stream() const { return stream_; }
    int fd() const { return fd_; }
    // A regular file's size (for standard input, what is left of it from
    // where it stands), else nullopt.
    std::optional<uint64_t> size() const { return size_; }
    // Bytes read or passed over since the start (or the last rewind()).
    uint64_t consumed() const { return consumed_; }

    // Up to `length` (at most kPeekMost) of the next bytes into `buffer`,
    // fewer only where the input ends; read() hands them on. Throws
    // Failure.
    size_t peek(unsigned char *buffer, size_t length);
    // Back to the start of a regular file, for another pass.
    void rewind();
    // The failure of a read of the input `name` that failed with errno.
    static Failure read_failure(const std::string &name);

private:
    FdInput(UniqueFd owned, int fd, std::string name, bool stream, std::optional<uint64_t> size);
    // One read(2) or pread(2) of up to `length` bytes, EINTR retried.
    size_t read_once(void *buffer, size_t length);

    UniqueFd owned_;
    int fd_;
    std::string name_;
    bool stream_;
    std::optional<uint64_t> size_;
    // Where a regular file is read from next.
    uint64_t file_offset_ = 0;
    uint64_t consumed_ = 0;
    std::array<unsigned char, kPeekMost> held_{};
    size_t held_at_ = 0;
    size_t held_end_ = 0;
    // What a stream skips over is read into this, made on the first skip.
    std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace varnel::tool
