// SPDX-License-Identifier: Apache-2.0
// A test's own device root (host/device_root.h), in which the library's
// fixed paths (/proc/partitions, /dev/block, /sbin, /system/bin) are the
// test's fixtures and never the host's, with partitions made to order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "fault_disk.h"
#include "host/device_root.h"
#include "host/loop_device.h"

namespace vt {

using varnel::UniqueFd;
using varnel::host::LoopDevice;
using varnel::host::LoopOptions;

class Sandbox {
public:
    Sandbox() = default;
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;
    // Detaches the loop devices, then stops the fault disks under them, and
    // leaves the sandbox's root; the mounts go with the namespace when the
    // process ends.
    ~Sandbox();

    // Enters the sandbox: "" on success, otherwise why it cannot be made
    // here (a reason to skip, never to pass). Sandboxes follow one another
    // but do not nest: one made inside another cannot return to it.
    std::string enter();

    // "" when loop devices can be attached here, otherwise why not.
    std::string loop_unavailable() const;
    bool real_root() const { return root_.real_root(); }

    // The listing at /proc/partitions: set whole, or built from partitions
    // added below (each line "<major> <minor> <blocks> <kernel>\t<name>").
    void set_listing(std::string_view text);
    void add_listing_line(const std::string &kernel_name, const std::string &name, uint64_t blocks);
    // /proc/partitions can no longer be opened (a socket is mounted over it).
    void make_listing_unopenable();

    // A regular file of `size` bytes (sparse, zeros) at /dev/block/<kernel>,
    // listed as `name`. Returns its path.
    std::string add_file_partition(const std::string &kernel_name, const std::string &name,
                                   uint64_t size);
    // A loop device over a sparse file of `size` bytes in /images, with its
    // node at /dev/block/loopN, listed as `name`. Fails the test (fatally) if
    // it cannot be made; call only after loop_unavailable() returned "".
    const LoopDevice &add_loop_partition(const std::string &name, uint64_t size,
                                         LoopOptions options = {});
    // Lists an existing loop device (for instance one over a fault disk).
    const LoopDevice &add_loop_partition_over(const std::string &name, const std::string &backing,
                                              LoopOptions options = {});
    // A fault disk of `size` bytes mounted at /fuse/<name>, which lives as
    // long as the sandbox (longer than any loop device over it), not yet
    // listed. Fails the test (fatally) if it cannot be made; call only after
    // loop_unavailable() returned "".
    FaultDisk &add_fault_disk(const std::string &name, uint64_t size);
    // A fault disk with a loop device over its file, listed as `name`.
    FaultDisk &add_fault_partition(const std::string &name, uint64_t size);
    // A fault disk whose file is itself the partition: /dev/block/<kernel>
    // is a link to it, listed as `name`. What the library does to the node,
    // close(2) included, reaches the disk.
    FaultDisk &add_fault_file_partition(const std::string &kernel_name, const std::string &name,
                                        uint64_t size);

private:
    void write_listing();

    // Declared first, destroyed last: the root outlives what is made in it.
    varnel::host::DeviceRoot root_;
    std::string listing_;
    int next_minor_ = 1;
    // Declared first, destroyed last: a loop device must never outlive the
    // server under it.
    std::vector<std::unique_ptr<FaultDisk>> faults_;
    std::vector<std::unique_ptr<LoopDevice>> loops_;
};

// Fixture: each test runs inside a fresh sandbox, or is skipped with the
// reason it cannot be made.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = sandbox.enter();
        if (!why.empty())
            GTEST_SKIP() << "needs a private mount namespace: " << why;
    }
    Sandbox sandbox;
};

#define VT_REQUIRE_LOOP_DEVICES()                                                                  \
    do {                                                                                           \
        std::string vt_why = sandbox.loop_unavailable();                                           \
        if (!vt_why.empty())                                                                       \
            GTEST_SKIP() << "needs loop devices: " << vt_why;                                      \
    } while (0)

// Helpers for files inside the sandbox (or anywhere).
void write_file(const std::string &path, std::string_view bytes, unsigned mode = 0644);
std::string read_file(const std::string &path);
// Bytes [offset, offset + length) of a file or device.
std::string read_range(const std::string &path, uint64_t offset, size_t length);
void write_range(const std::string &path, uint64_t offset, std::string_view bytes);

}  // namespace vt
