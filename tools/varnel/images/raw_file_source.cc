// SPDX-License-Identifier: Apache-2.0
#include "images/raw_file_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "failure.h"

namespace varnel::tool {

// Hands out a raw file as alternating kZero and kData extents, found by asking lseek where data
// and holes start. next() moves at_ past a hole at once, but past data only as read_data() takes
// the bytes, or at the following next() for those left unread. Reads use pread at at_, so the file
// position that lseek moves does not matter. An input without a known size counts as empty.
RawFileSource::RawFileSource(std::unique_ptr<FdInput> input)
    : input_(std::move(input)), size_(input_->size().value_or(0))
{
}

uint64_t RawFileSource::find(int whence, uint64_t from)
{
    if (!holes_known_)
        return whence == SEEK_DATA ? from : size_;
    off_t found = lseek(input_->fd(), static_cast<off_t>(from), whence);
    if (found >= 0)
        return std::min(static_cast<uint64_t>(found), size_);
    // ENXIO: no data from there on. Anything else: the file system keeps
    // no record of holes, and the whole file is data.
    if (errno == ENXIO)
        return size_;
    // Set before the retry, so the second call takes the early return and the rest of the file
    // becomes one data extent.
    holes_known_ = false;
    return find(whence, from);
}

bool RawFileSource::next(Extent *extent)
{
    // What the caller left unread costs nothing to pass over in a file.
    at_ += data_left_;
    data_left_ = 0;
    read_ = at_;
    if (at_ >= size_)
        return false;
    uint64_t data = find(SEEK_DATA, at_);
    if (data > at_) {
        *extent = {Extent::Kind::kZero, at_, data - at_};
        at_ = data;
        read_ = at_;
        return true;
    }
    // Holes may change between the two lookups; at least one byte keeps the extent from being
    // empty and next() from standing still.
    uint64_t hole = std::max(find(SEEK_HOLE, at_), at_ + 1);
    *extent = {Extent::Kind::kData, at_, std::min(hole, size_) - at_};
    data_left_ = extent->length;
    return true;
}

size_t RawFileSource::read_data(void *buffer, size_t length)
{
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, data_left_));
    size_t done = 0;
    while (done < want) {
        ssize_t n = pread(input_->fd(), static_cast<char *>(buffer) + done, want - done,
                          static_cast<off_t>(at_ + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FdInput::read_failure(input_->name());
        // want never reaches beyond size_, so an end here means the file is shorter than when it
        // was opened.
        if (n == 0) {
            std::string text = input_->name();
            text += " ends at offset ";
            text += std::to_string(at_ + done);
            text += ", before its size of ";
            text += std::to_string(size_);
            text += " bytes: it shrank while it was read";
            throw Failure(text);
        }
        done += static_cast<size_t>(n);
    }
    at_ += done;
    data_left_ -= done;
    read_ = at_;
    return done;
}

}  // namespace varnel::tool
