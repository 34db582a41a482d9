// SPDX-License-Identifier: Apache-2.0
// What the library asks of the C library for its transfers: the test
// executable's own definitions of these calls take precedence over the C
// library's for every caller in the process, record each call while a log is
// active, and pass it on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

struct Syscall {
    std::string name;  // "open", "pread", "pwrite", "ioctl", "fadvise"
    int fd;
    const void *buffer;     // pread, pwrite; the request's argument for ioctl
    uint64_t count;         // bytes for pread and pwrite; length for fadvise and discards
    int64_t offset;         // offset for pread, pwrite, fadvise; start of a discard
    unsigned long request;  // ioctl request; open flags
    std::string path;       // open
    int64_t result;
};

// Records the calls made while it lives (one log at a time).
class SyscallLog {
public:
    SyscallLog();
    ~SyscallLog();
    SyscallLog(const SyscallLog &) = delete;
    SyscallLog &operator=(const SyscallLog &) = delete;

    std::vector<Syscall> calls(const std::string &name = "") const;
    void clear();
};

}  // namespace vt
