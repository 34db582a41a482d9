// SPDX-License-Identifier: Apache-2.0
// Where write, read, verify and erase meet a logical partition that is not
// one stretch of super: until they step across its pieces
// (ImageMode::pieces()) in order, as one partition, a partition of several
// extents is refused, and so is writing one that holds a zero extent. The
// one place those commands ask; it goes when they do.
#pragma once

#include <string>

#include "devices/image_mode.h"

namespace varnel::tool {

// Throws Failure where the partition `name` (once `images` is opened) is a
// logical partition of several extents, or holds a zero extent and the
// command `writes`; `doing` is the command's verb ("writing"), and
// `consequence` ends the message ("nothing was written").
void refuse_pieces_for_now(const ImageMode &images, const std::string &name,
                           const std::string &doing, bool writes, const std::string &consequence);

}  // namespace varnel::tool
