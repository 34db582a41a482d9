// SPDX-License-Identifier: Apache-2.0
#include "output/stream_aside.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/errno_guard.h"

namespace varnel::tool {

// Puts an in-memory file under the stream's descriptor and, in put_back(), restores the descriptor
// and returns what the file gathered.
StreamAside::StreamAside(FILE *stream, int fd) : stream_(stream), fd_(fd)
{
    ErrnoGuard keep;
    std::fflush(stream_);
    saved_.reset(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    aside_.reset(memfd_create("varnel-library-lines", MFD_CLOEXEC));
    // Both descriptors are kept or neither, because put_back() looks at saved_ alone.
    if (!saved_ || !aside_ || dup2(aside_.get(), fd_) < 0) {
        saved_.reset();
        aside_.reset();
    }
}

std::string StreamAside::put_back()
{
    if (!saved_)
        return "";
    ErrnoGuard keep;
    // Text still buffered must reach the memory file before the descriptor is switched back.
    std::fflush(stream_);
    dup2(saved_.get(), fd_);
    saved_.reset();
    std::string text;
    char chunk[4096];
    ssize_t n;
    // Reading by offset from 0 is needed as the file's own position stands after the last write.
    for (off_t at = 0; (n = pread(aside_.get(), chunk, sizeof(chunk), at)) > 0; at += n)
        text.append(chunk, static_cast<size_t>(n));
    aside_.reset();
    return text;
}

}  // namespace varnel::tool
