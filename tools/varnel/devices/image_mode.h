// SPDX-License-Identifier: Apache-2.0
// Image files as partitions. The library works on fixed paths
// (/proc/partitions, /dev/block/<kernel name>, the mke2fs programs), so the
// tool makes those paths its own: it enters a private mount namespace (in a
// user namespace when not root) with a root of its own, where the listing
// names each image and /dev/block holds it, and the same library code runs
// unchanged. What needs a real block device gets the image on a loop device
// that detaches itself when the tool has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cli/invocation.h"
#include "host/device_root.h"
#include "host/loop_device.h"

namespace varnel::tool {

class ImageMode {
public:
    explicit ImageMode(const std::vector<Image> &given);
    ImageMode(const ImageMode &) = delete;
    ImageMode &operator=(const ImageMode &) = delete;
    ~ImageMode();

    // Whether there are images: without, the commands work on the machine's
    // partitions and nothing here does anything.
    bool active() const { return !images_.empty(); }

    // Opens and checks every image, before anything is made. `target` (or
    // "") is the image the command works on, opened for writing when
    // `write`. When `lock`, the target is kept from every other run of the
    // tool that locks it, for as long as it is used (by the loop device
    // too, which holds the file open). Throws Failure, also when `target`
    // is no image's name or is locked already.
    void open(const std::string &target, bool write, bool lock);
    // The size in bytes of the image named `name`, once opened.
    uint64_t size(const std::string &name) const;
    // The target's descriptor, opened for writing when open() was told
    // to: for what the tool does to the file itself.
    int target_descriptor() const { return image(target_).fd.get(); }

    struct Needs {
        // What needs the target on a loop device ("mounting"), or "".
        std::string loop_for;
        bool read_only_loop = false;
        bool mke2fs = false;
        // A folder of the machine's that the root must not be mounted over
        // (a mount point, to be reached again after leave()), or "".
        std::string keep_uncovered;
    };
    // Enters the private root. Throws Failure, before entering when the
    // needs cannot be met here.
    void enter(const Needs &needs);
    // Back on the machine's files, still in the private namespace, taking
    // along the mount at `mount_point` (needs.keep_uncovered): the mounts of
    // the namespace are seen only by this process and its children, and end
    // with them.
    void leave(const std::string &mount_point);

private:
    struct OpenImage {
        Image given;
        UniqueFd fd;
        uint64_t size = 0;
    };
    const OpenImage &image(const std::string &name) const;

    std::vector<OpenImage> images_;
    std::string target_;
    std::string mke2fs_;
    // Declared before the loop device, so destroyed after it: the root is
    // left only once the device is let go.
    host::DeviceRoot root_;
    std::unique_ptr<host::LoopDevice> loop_;
};

}  // namespace varnel::tool
