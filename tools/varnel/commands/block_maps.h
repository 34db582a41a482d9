// SPDX-License-Identifier: Apache-2.0
// The image of write and verify through its block map, where it has one:
// the map given with --bmap, or else one found beside the image, as maps
// are kept.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/invocation.h"
#include "images/source.h"

namespace varnel::tool {

struct MappedImage {
    std::unique_ptr<Source> source;
    // The map's path, where one is used.
    std::optional<std::string> map;
};

// Opens the image of `invocation` (open_source), before any private root
// is entered, and its map: --bmap FILE, or unless --no-bmap, for one
// image file, the first of its name with ".bmap" added that is a regular
// file, its extensions taken off one at a time (x.img.xz.bmap,
// x.img.bmap, x.bmap), which a line on standard error tells of. A map
// describes a raw image: given with an Android sparse image it is refused,
// and one found beside it is not used, which the line tells. The map is
// read and checked whole here, before anything is written. Throws
// Failure.
MappedImage open_mapped_image(const Invocation &invocation);

// The map beside the image at `path`, as above; nullopt where there is
// none.
std::optional<std::string> find_block_map(const std::string &path);

}  // namespace varnel::tool
