// A real loop device that detaches itself when its last user closes it, so
// that a test that crashes leaves none behind.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace vt {

using varnel::UniqueFd;

struct LoopOptions {
    bool read_only = false;
    // Open the backing file O_DIRECT from the loop driver (for fault disks).
    bool direct_io = false;
    // The device's logical block size; 0 for the kernel's default (512).
    uint32_t block_size = 0;
};

class LoopDevice {
public:
    // Attaches `backing` to a free loop device, with its node made at
    // `node_dir`/loopN. Returns "" or why it failed.
    std::string attach(const std::string &backing, const std::string &node_dir, LoopOptions options);
    ~LoopDevice() = default;  // closing the keeper descriptor detaches it

    int number() const { return number_; }
    const std::string &kernel_name() const { return kernel_name_; }
    const std::string &node() const { return node_; }
    const std::string &backing() const { return backing_; }

private:
    UniqueFd keeper_;
    int number_ = -1;
    std::string kernel_name_;
    std::string node_;
    std::string backing_;
};

}  // namespace vt
