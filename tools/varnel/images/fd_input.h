// SPDX-License-Identifier: Apache-2.0
// An image's input opened from its path: a regular file, read from its
// start without moving its descriptor's offset, or a stream (standard
// input, a pipe, any file that is not regular) that is read once and never
// seeked, whose first bytes, read to recognise it, are handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "failure.h"
#include "images/image_input.h"

namespace varnel::tool {

class FdInput : public ImageInput {
public:
    // Opens `path`; "-" is standard input, a stream whatever it is. Throws
    // Failure.
    static std::unique_ptr<FdInput> open(const std::string &path);
    // The regular file open at `fd`, read from its start and called `name`
    // in messages. Throws Failure.
    static std::unique_ptr<FdInput> adopt(UniqueFd fd, const std::string &name);
    FdInput(const FdInput &) = delete;
    FdInput &operator=(const FdInput &) = delete;

    const std::string &name() const override { return name_; }
    size_t read(void *buffer, size_t length) override;
    uint64_t skip(uint64_t length) override;

    bool is_stream() const override { return stream_; }
    std::optional<uint64_t> size() const override { return size_; }
    uint64_t consumed() const override { return consumed_; }
    size_t peek(unsigned char *buffer, size_t length) override;
    void rewind() override;

    int fd() const { return fd_; }
    // Up to `length` bytes from `offset` of a file that is no stream, into
    // `buffer`, fewer only at its end; where it is read from next stays.
    // Throws Failure.
    size_t read_at(uint64_t offset, void *buffer, size_t length);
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
    Lookahead held_;
    // What a stream skips over is read into this, made on the first skip.
    std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace varnel::tool
