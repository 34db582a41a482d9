// SPDX-License-Identifier: Apache-2.0
#include "commands/block_maps.h"

#include <sys/stat.h>

#include <cstdio>

#include "commands/sources.h"
#include "failure.h"
#include "files/input_file.h"
#include "files/output_file.h"
#include "images/bmap.h"
#include "images/bmap_source.h"
#include "images/sparse_source.h"

namespace varnel::tool {
namespace {

// Opens the image that write and verify read, and puts its block map, if there is one, between
// them and its bytes. open_mapped_image opens the source, settles on a map (the one given, or what
// find_block_map turns up), parses it, then wraps the source in a BmapSource, so the caller reads
// through a Source either way. A map that was asked for but cannot apply is a Failure, while one
// merely found is dropped with a message. The check below uses stat, so a symbolic link to a
// regular file counts, and a path that cannot be examined does not.
bool is_regular_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void say(const std::string &line) { std::fprintf(stderr, "varnel: %s\n", line.c_str()); }

}  // namespace

std::optional<std::string> find_block_map(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Only this part is shortened, so a dot in the folder is never taken for an extension:
    // "v1.2/disk" tries "v1.2/disk.bmap" and stops.
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (;;) {
        std::string candidate = folder + name + ".bmap";
        // For an image itself called "x.bmap" the second candidate is "x.bmap" again; without the
        // comparison the image would be taken as its own map.
        if (candidate != path && is_regular_file(candidate))
            return candidate;
        // A leading dot begins a hidden name, not an extension.
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return std::nullopt;
        name.resize(dot);
    }
}

MappedImage open_mapped_image(const Invocation &invocation)
{
    const std::vector<std::string> &paths = invocation.sources;
    MappedImage image{open_source(paths, invocation.as_is), invocation.bmap};
    const std::string source_name = sources_name(paths);
    // Fixed before the search, as it later decides between refusing a map and dropping it. It says
    // only that no --bmap was given, not that a map turned up.
    const bool found = !image.map;
    // A map beside a compressed image describes what it holds, not the
    // bytes --as-is takes.
    if (found && !invocation.no_bmap && !invocation.as_is && paths.size() == 1 &&
        paths[0] != kStandardStream)
        image.map = find_block_map(paths[0]);
    if (!image.map)
        return image;
    const std::string map_name = input_name(*image.map);
    if (dynamic_cast<const SparseSource *>(image.source.get())) {
        std::string why = source_name + " is an Android sparse image, and a block map describes "
                                        "a raw image";
        if (!found)
            throw Failure("--bmap " + map_name + ": " + why);
        say("the block map " + map_name + " beside it is not used: " + why);
        // A path left here would tell the caller that a map is in use.
        image.map.reset();
        return image;
    }
    std::string text = read_small_file(*image.map, kMostBmapBytes);
    if (text.size() > kMostBmapBytes)
        throw Failure(map_name + " is larger than any block map varnel reads (" +
                      std::to_string(kMostBmapBytes >> 20) + " MiB)");
    BlockMap map = parse_block_map(text, map_name);
    if (found) {
        std::string line = "using the block map " + map_name + " found beside " + source_name +
                           " (--no-bmap to do without): " + std::to_string(map.mapped_count) +
                           " of its " + std::to_string(map.blocks_count) + " blocks of " +
                           std::to_string(map.block_size) + " bytes mapped";
        say(line);
    }
    size_t unchecked = 0;
    for (const BmapRange &range : map.ranges)
        unchecked += !range.digest;
    if (unchecked > 0)
        say(map_name + " gives no checksum for " + std::to_string(unchecked) + " of its " +
            std::to_string(map.ranges.size()) + " ranges: their bytes are taken unchecked");
    // Takes over both the source and the parsed map, so the messages that read `map` have to come
    // before it.
    image.source = std::make_unique<BmapSource>(std::move(image.source), std::move(map),
                                                source_name, map_name);
    return image;
}

}  // namespace varnel::tool
