// SPDX-License-Identifier: Apache-2.0
// An image or disk file is used by whoever uses a loop device over it: a
// file mounted with `mount -o loop` (at an offset or not), a disk image
// attached with losetup and its partitions added with partx, a disk of
// another varnel's. Writing the file under such a user corrupts what it has
// mounted, whatever name the file is given.
#pragma once

#include <cstdint>
#include <string>

#include "devices/reach.h"

namespace varnel::tool {

// Throws Failure where a loop device over the file `reach` names, covering
// any of its `length` bytes from `offset`, is in use: mounted, swap, or
// held by another device (the kernel refuses it an exclusive open, as it
// does while it or a partition of it is claimed). For a disk that is a
// loop device, the same for the loop devices over what lies behind it,
// other than those it lies on itself. Loop devices are looked for among
// the nodes in /dev and /dev/block. `what` names the file or disk; no
// --force lets it pass.
void refuse_live_loops(const Reach &reach, uint64_t offset, uint64_t length,
                       const std::string &what);

}  // namespace varnel::tool
