// SPDX-License-Identifier: Apache-2.0
// What a file or a device reaches on the machine, by what it is rather than
// by its name: a regular file by its device and inode, so that hard links,
// "./", "..", symlinks and /proc/self/fd paths all come to one file; a file
// not made yet by its folder's device and inode and its last name; a block
// device by its number. Under each, what its bytes lie on, as far down as
// the kernel tells: a loop device's file or device (loop devices over loop
// devices followed down, each layer's offset and size kept), a partition's
// stretch of its disk, and for a file the device its file system lives on.
// Two reaches that share a byte are one place, and a command must never
// write one while it reads or writes the other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::tool {

// One thing a reach lies on, and the stretch of it that it reaches (to its
// end where `length` is UINT64_MAX).
struct Layer {
    enum class Kind {
        kFile,   // a regular file: `device` and `inode` are its own
        kBlock,  // a block device of the number `device`
        kName,   // a file not made yet: `name` in the folder `device`, `inode`
    };
    // How it lies under the layer before it: as the file or device behind a
    // loop device, as a partition's disk, as the device a file's file
    // system lives on; the first layer is what is named itself.
    enum class Via { kItself, kLoop, kDisk, kFileSystem };
    Kind kind = Kind::kFile;
    Via via = Via::kItself;
    dev_t device = 0;
    ino_t inode = 0;
    // A name's last name; for a file behind a loop device, the name its
    // attacher gave the kernel for it (losetup's absolute path), which may
    // be cut short or no longer the file's.
    std::string name;
    uint64_t offset = 0;
    uint64_t length = UINT64_MAX;
    // Reached through a file system: somewhere in this layer lie the file's
    // bytes, and other files' lie there too.
    bool in_file_system = false;
};

struct Reach {
    std::string what;  // for messages: "image sys.img", "DEST backup.img"
    std::string path;  // as given, where a path was
    // What is named, then each thing that the one before lies on. None for
    // what is neither a file nor a block device (a pipe, a terminal).
    std::vector<Layer> layers;

    bool file() const { return !layers.empty() && layers[0].kind == Layer::Kind::kFile; }
    bool block() const { return !layers.empty() && layers[0].kind == Layer::Kind::kBlock; }
    // A block device's number.
    dev_t device() const { return block() ? layers[0].device : 0; }
};

// The reach of the descriptor `fd`, named `what`; partitions' disks and
// loop devices' layers from the kernel's /sys and the machine's /dev
// (devices/sys_block.h).
Reach reach_of(int fd, const std::string &what);
// The same for a path, following its links (a link to nothing yet to the
// name it would make). "-" is `standard`'s descriptor.
Reach reach_of_path(const std::string &path, const std::string &what, int standard = -1);
// The byte after `length` bytes from `offset`, UINT64_MAX where that
// would overflow.
uint64_t stretch_end(uint64_t offset, uint64_t length);
// `length` bytes from `offset` of what `whole` names, and what they lie on.
Reach stretch_of(const Reach &whole, uint64_t offset, uint64_t length, const std::string &what);
// `reach` without what it lies on through a file system.
Reach without_file_systems(Reach reach);

// Whether `a` and `b` share a byte: one file, or one block device, in
// ranges that meet, at any layer of either. Two files of one file system
// are not one place for that.
bool same_place(const Reach &a, const Reach &b);

// Throws Failure, naming both and how they are one, where `written` is
// one of `others`; `consequence` ends the message.
void refuse_same_place(const Reach &written, const std::vector<Reach> &others,
                       const std::string &consequence);

}  // namespace varnel::tool
