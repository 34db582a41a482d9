// SPDX-License-Identifier: Apache-2.0
// What ImageMode keeps of each image and disk given (a source) and of each
// partition it may list (an entry), and the words its messages share: one
// record for the files that find the partitions (the images and disks
// given, the machine's own) and the one that lists them in the root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "devices/image_mode.h"

namespace varnel::tool {

struct ImageMode::Source {
    Image given;
    UniqueFd fd;
    uint64_t size = 0;
    bool device = false;  // a disk's block device
    dev_t rdev = 0;
    bool writable = false;
    // What it is on the machine, taken where /sys can be read.
    Reach reach;
};

struct ImageMode::Entry {
    enum class Kind {
        kImageFile,    // --image: the file is the partition
        kStretch,      // a disk's partition, on a loop device of its own
        kDeviceNode,   // a partition the kernel has: a node of its numbers
        kMachineNode,  // a partition of the machine's listing, at its node
        kLogical,      // an extent of a logical partition, on a loop device of its own
    };
    Kind kind = Kind::kImageFile;
    std::string name;
    std::string origin;   // for messages
    size_t source = 0;    // kImageFile, kStretch
    uint64_t offset = 0;  // kStretch
    uint64_t size = 0;
    dev_t device = 0;               // kDeviceNode; kMachineNode on a block device
    UniqueFd machine_node;          // kMachineNode
    std::string kernel_name;        // the kernel's device, once known
    std::string disk;               // the disk it lies on, as given or as named
    int number = 0;                 // on that disk
    std::optional<uint64_t> start;  // its first byte there, where known
    std::string type;               // in the disk's table, where read
    dev_t disk_device = 0;          // the machine's partitions: their disk's
    bool listed = false;
    // Under /dev/block, once made, and the numbers the listing gives it.
    std::string node;
    int major = 0;
    int minor = 0;
    host::LoopDevice *loop = nullptr;
    // A partition of a disk given: what else its table lays on its bytes.
    std::optional<std::vector<Overlap>> overlaps;
    // kLogical: the logical partition it is, or is a piece of, and whether
    // it is a zero extent (over zeros of the tool's own; else over super,
    // at `offset` of its descriptor).
    std::string piece_of;
    bool zeros = false;
};

// Where a physical partition's bytes lie: on an image's or a disk's
// descriptor (`source`), or on a node of the machine's opened for them
// (`owned`), a block device's number and node kept for the checks of a
// write.
struct ImageMode::Bytes {
    int fd = -1;
    UniqueFd owned;
    size_t source = SIZE_MAX;
    uint64_t offset = 0;  // the partition's first byte on `fd`
    uint64_t size = 0;
    dev_t device = 0;
    std::string node;  // on the machine
};

struct ImageMode::Logical {
    LogicalPartitions known;
    // The image or disk given that holds super, whose descriptor its loop
    // devices lie on; SIZE_MAX where super is a block device of its own,
    // open here.
    size_t source = SIZE_MAX;
    UniqueFd node;
    // Super's first byte on that descriptor, and its size.
    uint64_t offset = 0;
    uint64_t size = 0;
    // The zeros that zero extents read, read-only.
    UniqueFd zeros;
};

namespace image_mode {

// "varnel: LINE" on standard error.
void say(const std::string &line);
// Why `name` cannot be a partition's name in the listing, or "".
std::string unlistable(const std::string &name);

}  // namespace image_mode
}  // namespace varnel::tool
