// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the block map reader, as a map file would come.
// What it refuses, it refuses with a line naming the map; what it accepts
// must be consistent (ranges in order, inside the image, counted right,
// their digests of the map's kind), and must come back the same when
// written as a map again and read back.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "failure.h"
#include "images/bmap.h"

namespace {

using varnel::tool::BlockMap;
using varnel::tool::BmapRange;
using varnel::tool::Failure;

const std::string kName = "fuzz.bmap";

void check_consistent(const BlockMap &map)
{
    const uint64_t block = map.block_size;
    if (block == 0 || map.blocks_count != map.image_size / block + (map.image_size % block != 0))
        __builtin_trap();
    uint64_t mapped = 0;
    const BmapRange *previous = nullptr;
    for (const BmapRange &range : map.ranges) {
        if (range.first > range.last || range.last >= map.blocks_count ||
            (previous && range.first <= previous->last))
            __builtin_trap();
        if (map.offset(range) >= map.end(range) || map.end(range) > map.image_size)
            __builtin_trap();
        if (range.digest && range.digest->size != varnel::tool::digest_size(map.checksum))
            __builtin_trap();
        mapped += range.last - range.first + 1;
        previous = &range;
    }
    if (mapped != map.mapped_count)
        __builtin_trap();
}

bool same(const BlockMap &a, const BlockMap &b)
{
    if (a.image_size != b.image_size || a.block_size != b.block_size ||
        a.blocks_count != b.blocks_count || a.mapped_count != b.mapped_count ||
        a.checksum != b.checksum || a.ranges.size() != b.ranges.size())
        return false;
    for (size_t i = 0; i < a.ranges.size(); i++) {
        const BmapRange &x = a.ranges[i], &y = b.ranges[i];
        if (x.first != y.first || x.last != y.last || x.digest != y.digest)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    BlockMap map;
    try {
        map = varnel::tool::parse_block_map(text, kName);
    } catch (const Failure &failure) {
        if (std::string_view(failure.what()).substr(0, kName.size()) != kName)
            __builtin_trap();
        return 0;
    } catch (const std::logic_error &) {
        __builtin_trap();
    }
    check_consistent(map);
    try {
        const BlockMap again =
            varnel::tool::parse_block_map(varnel::tool::block_map_text(map), kName);
        if (again.version != "2.0" || !same(map, again))
            __builtin_trap();
    } catch (const std::exception &) {
        __builtin_trap();
    }
    return 0;
}
