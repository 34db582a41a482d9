// SPDX-License-Identifier: Apache-2.0
#include "capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace vt {

// Diverts a descriptor into an anonymous memory file and returns what was written there. The
// constructor flushes stdio, keeps a duplicate of the original and puts the memory file in its
// place, and finish() reverses this. saved_ marks a running capture, so the destructor's call does
// nothing after an explicit finish().
StreamCapture::StreamCapture(int fd) : fd_(fd)
{
    std::fflush(stdout);
    std::fflush(stderr);
    saved_.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    file_.reset(memfd_create("capture", MFD_CLOEXEC));
    dup2(file_.get(), fd_);
}

StreamCapture::~StreamCapture() { finish(); }

std::string StreamCapture::finish()
{
    std::string out;
    if (!saved_)
        return out;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_.get(), fd_);
    saved_.reset();
    char chunk[4096];
    ssize_t n;
    off_t at = 0;
    // Writing has moved the file's offset to its end, so the text is read by position from 0.
    while ((n = pread(file_.get(), chunk, sizeof(chunk), at)) > 0) {
        out.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    file_.reset();
    return out;
}

int open_fd_count()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.')
            count++;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

}  // namespace vt
