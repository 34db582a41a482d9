// SPDX-License-Identifier: Apache-2.0
// Writing an image onto a partition, every block read back and compared:
// the body from the second I/O block on, the zeros made without writing
// checked, and the first block last of all, so that a write that stops
// leaves no partition that passes for whole. What write and the fastboot
// server's flash share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/invocation.h"
#include "devices/reach.h"
#include "images/source.h"

namespace varnel::tool {

struct ImageToWrite {
    std::unique_ptr<Source> source;
    // As messages name it: "system.simg", "standard input".
    std::string name;
    // The block map's path, where one is used.
    std::optional<std::string> block_map;
    // The files it is read from, which the partition must be none of.
    std::vector<Reach> reaches;
};

// Writes the image that `open_image` opens (called once the images and
// disks of `invocation` are open, before the private root is entered, so
// that its paths are the machine's) onto the partition `invocation.name`:
// refused, before anything is written, where the partition is the image's
// own file, is in use (devices/safety.h, --force), is another run's, or is
// smaller than an image whose size is known. Erases the rest with
// --erase-rest. Progress on standard error as --progress says, and the
// summary (--json) at the end. Returns 0; throws Failure, saying what the
// partition holds, and Interrupted when a signal stopped the write.
int write_image(const Invocation &invocation, const std::function<ImageToWrite()> &open_image);

}  // namespace varnel::tool
