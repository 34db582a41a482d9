// SPDX-License-Identifier: Apache-2.0
// One owner at a time for a partition of the machine's: a command that
// writes it holds a BSD lock on its whole disk's node in the machine's
// /dev, exclusive (LOCK_EX), one that reads it a shared one (LOCK_SH), as
// tools that write block devices do so that udev does not probe a disk
// half written. Every program on the machine reaches the one node of a
// disk, whatever node of its own it writes through (a root of the tool's
// own makes its own), so the lock meets every other varnel's. A disk that
// is a loop device is held with what lies behind it, down to the file at
// the bottom of loop devices over loop devices: a writer through the file
// and one through a loop device over it meet at the file.
#pragma once

#include <string>

#include "devices/file_lock.h"
#include "devices/reach.h"

namespace varnel::tool {

// Locks what `reach` lies on, as lock_file does, into `locks`: each whole
// disk or loop device among its layers (the first too) at its node in the
// machine's /dev, and each file behind a loop device, opened by the path
// the kernel gives for it where that is the file still (the path starts at
// the machine's root, so a root of the tool's own can hide it). What lies
// on a file system under it is not locked: other files' bytes lie there
// too. `what` names the reach: "disk /dev/loop0's file /images/disk.img is
// being written by another varnel, process 1234".
void lock_under(const Reach &reach, const std::string &what, bool exclusive, bool wait,
                HeldLocks *locks);

// Locks the partition at /dev/block/`kernel_name` (in the root the command
// runs in), named `what` in messages, with what it lies on (lock_under):
// the whole disk of a partition, the file it is where it is one, the file
// behind a loop device. The locks last as long as what is returned. Throws
// Failure where another holds it otherwise, at once, naming the holder
// where the kernel tells ("partition misc's disk /dev/sda is being written
// by another varnel, process 1234"); with `wait`, says so and waits. Every
// partition of a disk is held with it: a command on one waits for, or is
// refused by, a writer of another.
HeldLocks lock_disk_of(const std::string &kernel_name, const std::string &what, bool exclusive,
                       bool wait);

}  // namespace varnel::tool
