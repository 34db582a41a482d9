// SPDX-License-Identifier: Apache-2.0
// A descriptor with exactly one owner.
#pragma once

#include <unistd.h>

#include "base/errno_guard.h"

namespace varnel {

// Move-only owner of a file descriptor. The destructor closes it and keeps
// errno as it was, so a failure's errno survives the cleanup that follows it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Hands the descriptor to the caller, who then owns it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ErrnoGuard keep;
            ::close(fd_);
        }
        fd_ = fd;
    }

    // Closes now and reports the result: for descriptors whose close can
    // carry a write error. errno is the close's own.
    int close()
    {
        int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace varnel
