// SPDX-License-Identifier: Apache-2.0
// One of the process's standard streams taken aside into a file of memory
// while the library writes on it itself (its diagnostics, its mount
// lines), so that the tool can choose what of it to show; then put back.
#pragma once

#include <cstdio>
#include <string>

#include "base/unique_fd.h"

namespace varnel::tool {

class StreamAside {
public:
    // `stream` is stdout or stderr, on the descriptor `fd`. Where the
    // stream cannot be taken aside, what is written goes out as it comes,
    // and put_back() returns "".
    StreamAside(FILE *stream, int fd);
    StreamAside(const StreamAside &) = delete;
    StreamAside &operator=(const StreamAside &) = delete;
    ~StreamAside() { put_back(); }

    // The stream back as it was, and what was written on it meanwhile;
    // "" once put back. Keeps errno.
    std::string put_back();

private:
    FILE *stream_;
    int fd_;
    UniqueFd saved_;
    UniqueFd aside_;
};

}  // namespace varnel::tool
