// SPDX-License-Identifier: Apache-2.0
// Keeping errno across cleanup.
#pragma once

#include <cerrno>

namespace varnel {

// Restores errno, as it was when the guard was made, when the guard goes:
// the cause a failing call left there must survive the calls that tidy up
// after it (close, free, a message).
class ErrnoGuard {
public:
    ErrnoGuard() = default;
    ErrnoGuard(const ErrnoGuard &) = delete;
    ErrnoGuard &operator=(const ErrnoGuard &) = delete;
    ~ErrnoGuard() { errno = saved_; }

private:
    int saved_ = errno;
};

}  // namespace varnel
