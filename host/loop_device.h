// SPDX-License-Identifier: Apache-2.0
// A real loop device that detaches itself when its last user closes it, so
// that a program that dies leaves none behind.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace varnel::host {

struct LoopOptions {
    bool read_only = false;
    // The loop driver opens its backing file for direct I/O (whole requests
    // reach a FUSE file at once, where buffered ones go a page at a time).
    bool direct_io = false;
    // The device's logical block size; 0 for the kernel's default (512).
    uint32_t block_size = 0;
    // The stretch of the backing file the device covers: from `offset`,
    // `size_limit` bytes (0: to the file's end), as a partition of a disk
    // image covers its part of the disk.
    uint64_t offset = 0;
    uint64_t size_limit = 0;
    // The name the kernel keeps for the file (LOOP_GET_STATUS64's
    // lo_file_name, at most 63 bytes), as losetup gives it: where the
    // machine has no /sys, the only word of the file's path. attach() given
    // a path gives it made absolute.
    std::string file_name = std::string();
};

class LoopDevice {
public:
    // Attaches the file at `backing`, or the file open as `backing_fd`, to a
    // free loop device, with its node made at `node_dir`/loopN. "" on
    // success, otherwise why not.
    std::string attach(const std::string &backing, const std::string &node_dir,
                       LoopOptions options);
    std::string attach(int backing_fd, const std::string &node_dir, LoopOptions options);
    // Closing the last descriptor detaches the device.
    ~LoopDevice() = default;

    int number() const { return number_; }
    const std::string &kernel_name() const { return kernel_name_; }
    const std::string &node() const { return node_; }
    const std::string &backing() const { return backing_; }
    // The device, open as attached (read-only or for writing), for as long
    // as this lives.
    int descriptor() const { return keeper_.get(); }

private:
    UniqueFd keeper_;
    int number_ = -1;
    std::string kernel_name_;
    std::string node_;
    std::string backing_;
};

}  // namespace varnel::host
