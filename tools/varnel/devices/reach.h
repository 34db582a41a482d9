// SPDX-License-Identifier: Apache-2.0
// What a file or a device reaches on the machine, by what it is rather than
// by its name: a regular file by its device and inode, so that hard links,
// "./", "..", symlinks and /proc/self/fd paths all come to one file; a block
// device by its number, with the disk it lies on or the partitions it
// holds; a loop device also as the stretch of the file behind it. Two
// reaches that share a byte are one place, and a command must never write
// one while it reads or writes the other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::tool {

struct Reach {
    std::string what;  // for messages: "image sys.img", "DEST backup.img"
    std::string path;  // as given, where a path was
    // A regular file, or the file behind a loop device: its bytes from
    // `offset`, `length` of them (to its end where UINT64_MAX).
    bool file = false;
    dev_t file_device = 0;
    ino_t file_inode = 0;
    uint64_t offset = 0;
    uint64_t length = UINT64_MAX;
    // A block device, and, where the kernel's /sys tells, the disk it is a
    // partition of (0 for none) or the partitions it holds.
    bool block = false;
    dev_t device = 0;
    dev_t disk = 0;
    std::vector<dev_t> partitions;

    bool nothing() const { return !file && !block; }
};

// The reach of the descriptor `fd`, named `what`; the disk's relations
// from the kernel's /sys (devices/sys_block.h). Nothing for what is
// neither a regular file nor a block device (a pipe, a terminal).
Reach reach_of(int fd, const std::string &what);
// The same for a path, following its links; nothing for a path that names
// nothing yet (a file to be made). "-" is `standard`'s descriptor.
Reach reach_of_path(const std::string &path, const std::string &what, int standard = -1);
// The byte after `length` bytes from `offset`, UINT64_MAX where that
// would overflow.
uint64_t stretch_end(uint64_t offset, uint64_t length);
// `length` bytes from `offset` of the file reached by `whole`.
Reach stretch_of(const Reach &whole, uint64_t offset, uint64_t length, const std::string &what);

// Whether `a` and `b` share a byte: the same file in ranges that meet,
// the same block device, or a partition and its disk.
bool same_place(const Reach &a, const Reach &b);

// Throws Failure, naming both and how they are one, where `written` is
// one of `others`; `consequence` ends the message.
void refuse_same_place(const Reach &written, const std::vector<Reach> &others,
                       const std::string &consequence);

}  // namespace varnel::tool
