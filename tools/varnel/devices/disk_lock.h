// SPDX-License-Identifier: Apache-2.0
// One owner at a time for a partition of the machine's: a command that
// writes it holds a BSD lock on its whole disk's node in the machine's
// /dev, exclusive (LOCK_EX), one that reads it a shared one (LOCK_SH), as
// tools that write block devices do so that udev does not probe a disk
// half written. Every program on the machine reaches the one node of a
// disk, whatever node of its own it writes through (a root of the tool's
// own makes its own), so the lock meets every other varnel's.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace varnel::tool {

// Locks the whole disk of the partition at /dev/block/`kernel_name` (in
// the root the command runs in), named `what` in messages, and returns the
// node held: the lock lasts as long as it. Nothing is locked for a
// partition that is a file, or whose disk has no node in the machine's
// /dev. Throws Failure where another holds it otherwise, at once, naming
// the holder where the kernel tells ("partition misc's disk /dev/sda is
// being written by another varnel, process 1234"); with `wait`, says so
// and waits. Every partition of a disk is held with it: a command on one
// waits for, or is refused by, a writer of another.
UniqueFd lock_disk_of(const std::string &kernel_name, const std::string &what, bool exclusive,
                      bool wait);

}  // namespace varnel::tool
