// SPDX-License-Identifier: Apache-2.0
// Capturing what the library writes on standard output or standard error
// (children it starts included).
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace vt {

using varnel::UniqueFd;

class StreamCapture {
public:
    // Starts capturing descriptor 1 or 2.
    explicit StreamCapture(int fd);
    ~StreamCapture();
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;
    // Stops capturing and returns what was written.
    std::string finish();

private:
    int fd_;
    UniqueFd saved_;
    UniqueFd file_;
};

// Open descriptors of this process.
int open_fd_count();

}  // namespace vt
