// SPDX-License-Identifier: Apache-2.0
#include "images/fd_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "failure.h"
#include "files/input_file.h"
#include "files/output_file.h"

namespace varnel::tool {
std::unique_ptr<FdInput> FdInput::open(const std::string &path)
{
    std::string name = input_name(path);
    UniqueFd owned;
    int fd = STDIN_FILENO;
    if (path != kStandardStream) {
        // Blocking, as a shell's redirection opens it: a FIFO waits for its
        // writer, as cat would.
        owned.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned)
            throw Failure(with_errno("cannot open " + path));
        fd = owned.get();
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw read_failure(name);
    if (S_ISDIR(st.st_mode))
        throw Failure(name + " is a folder");
    // Standard input counts as a stream even when redirected from a regular file, so that it is
    // read on from where its descriptor stands. pread would start at offset 0 instead.
    bool stream = path == kStandardStream || !S_ISREG(st.st_mode);
    std::optional<uint64_t> size;
    if (S_ISREG(st.st_mode)) {
        // A redirected file of 1000 bytes standing at 300 has 700 left. If lseek fails, or the
        // offset lies past the end, the size stays unknown.
        off_t at = path == kStandardStream ? lseek(fd, 0, SEEK_CUR) : 0;
        if (at >= 0 && at <= st.st_size)
            size = static_cast<uint64_t>(st.st_size - at);
    }
    return std::unique_ptr<FdInput>(new FdInput(std::move(owned), fd, name, stream, size));
}

std::unique_ptr<FdInput> FdInput::adopt(UniqueFd fd, const std::string &name)
{
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        throw read_failure(name);
    if (!S_ISREG(st.st_mode))
        throw Failure(name + " is no regular file");
    // Taken before the move, because the order in which a call's arguments are evaluated is
    // unspecified and `fd` might already be emptied.
    const int raw = fd.get();
    return std::unique_ptr<FdInput>(
        new FdInput(std::move(fd), raw, name, false, static_cast<uint64_t>(st.st_size)));
}

FdInput::FdInput(UniqueFd owned, int fd, std::string name, bool stream,
                 std::optional<uint64_t> size)
    : owned_(std::move(owned)), fd_(fd), name_(std::move(name)), stream_(stream), size_(size)
{
}

size_t FdInput::read_once(void *buffer, size_t length)
{
    for (;;) {
        ssize_t n = stream_ ? ::read(fd_, buffer, length)
                            : pread(fd_, buffer, length, static_cast<off_t>(file_offset_));
        if (n >= 0) {
            file_offset_ += static_cast<uint64_t>(n);
            return static_cast<size_t>(n);
        }
        if (errno != EINTR)
            throw read_failure(name_);
    }
}

size_t FdInput::peek(unsigned char *buffer, size_t length)
{
    // Bytes looked at move file_offset_ on but not consumed_, which counts them once read() or
    // skip() passes them on.
    return held_.peek(buffer, length,
                      [this](void *into, size_t most) { return read_once(into, most); });
}

size_t FdInput::read(void *buffer, size_t length)
{
    auto *out = static_cast<unsigned char *>(buffer);
    // Held bytes come before file_offset_ in the input, so they go first: after a peek of 6, a
    // read of 10 takes those 6 and asks the descriptor for 4.
    size_t done = held_.take(out, length);
    // A pipe hands out what its writer has put in so far: read on until the
    // caller has all it asked for or the writer has gone.
    while (done < length) {
        size_t n = read_once(out + done, length - done);
        if (n == 0)
            break;
        done += n;
    }
    consumed_ += done;
    return done;
}

uint64_t FdInput::skip(uint64_t length)
{
    uint64_t done = held_.pass(length);
    if (!stream_) {
        // file_offset_ is already past the held bytes, so only what follows them is counted here.
        // With a size of 100, an offset of 90 and nothing held, skipping 30 passes 10, and the
        // short count tells the caller that the input ended.
        uint64_t left = size_ && *size_ > file_offset_ ? *size_ - file_offset_ : 0;
        uint64_t passed = std::min(length - done, left);
        file_offset_ += passed;
        done += passed;
    } else {
        done += read_past(length - done, scratch_,
                          [this](void *into, size_t most) { return read_once(into, most); });
    }
    consumed_ += done;
    return done;
}

size_t FdInput::read_at(uint64_t offset, void *buffer, size_t length)
{
    if (stream_)
        throw std::logic_error("a stream is read only in order");
    auto *out = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        // The position comes from the caller's offset, so file_offset_, consumed_ and the held
        // bytes are untouched, and calls can be mixed with read() and skip().
        const ssize_t n = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n == 0)
            break;
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (errno != EINTR)
            throw read_failure(name_);
    }
    return done;
}

Failure FdInput::read_failure(const std::string &name)
{
    return Failure(with_errno("cannot read " + name));
}

void FdInput::rewind()
{
    // All three go back together: bytes left in held_ would otherwise be handed out ahead of the
    // file's first ones. The descriptor is not moved, so this restarts only what is read with
    // pread.
    file_offset_ = 0;
    consumed_ = 0;
    held_.clear();
}

}  // namespace varnel::tool
