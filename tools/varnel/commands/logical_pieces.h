// SPDX-License-Identifier: Apache-2.0
// The pieces that write, read, verify and erase step across, in order, as
// one partition (transfer/pieces.h): a physical partition is its one
// piece, and a logical one has a piece for each of its extents, as the
// root lists them (ImageMode::pieces()).
#pragma once

#include <string>

#include "devices/image_mode.h"
#include "transfer/pieces.h"

namespace varnel::tool {

// The pieces of the partition `name`, once `images` is entered, each found
// in the root's listing and named as the whole, with its offset in it;
// zeros are made on them by punching holes where images or disks are
// given, each piece through its own descriptor. Throws Failure where the
// command `writes` a partition that holds a zero extent, which keeps no
// byte written (`doing` is the command's verb, "writing", and
// `consequence` ends the message, "nothing was written"), and where a
// piece is not as the metadata says.
Pieces find_pieces(const ImageMode &images, const std::string &name, bool writes,
                   const std::string &doing, const std::string &consequence);

}  // namespace varnel::tool
