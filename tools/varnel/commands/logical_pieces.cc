// SPDX-License-Identifier: Apache-2.0
#include "commands/logical_pieces.h"

#include <algorithm>

#include "failure.h"
#include "output/human_size.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr uint64_t kLeastListed = 1024;

}  // namespace

Pieces find_pieces(const ImageMode &images, const std::string &name, bool writes,
                   const std::string &doing, const std::string &consequence)
{
    const bool punch = images.active();
    const std::optional<std::vector<ImageMode::Piece>> listed = images.pieces(name);
    const std::string shown = for_stream(name, stderr);
    // A zero extent keeps no byte written into it.
    if (listed && writes) {
        const auto zeros = std::find_if(listed->begin(), listed->end(),
                                        [](const ImageMode::Piece &piece) { return piece.zeros; });
        if (zeros != listed->end() && listed->size() == 1)
            throw Failure(shown + " is a zero extent in super's metadata, which reads as zeros " +
                          "and holds no byte written: " + doing + " it is refused; " + consequence);
        if (zeros != listed->end())
            throw Failure(shown + " holds a zero extent in super's metadata (its extent " +
                          std::to_string(zeros - listed->begin() + 1) + " of " +
                          std::to_string(listed->size()) +
                          "), which reads as zeros and holds no byte written: " + doing +
                          " it is refused; " + consequence);
    }
    // The library lists partitions in whole KiB, and reaches none that is
    // listed with none.
    if (listed) {
        for (const ImageMode::Piece &piece : *listed) {
            if (piece.size >= kLeastListed)
                continue;
            throw Failure(shown +
                          (listed->size() == 1
                               ? " holds "
                               : ": its extent " + std::to_string(&piece - listed->data() + 1) +
                                     " of " + std::to_string(listed->size()) + " holds ") +
                          exact_size(piece.size) +
                          ", and the library reaches no partition of less than " +
                          "1 KiB (its listing counts whole KiB): " + consequence);
        }
    }
    if (!listed || listed->size() == 1)
        return Pieces::one(find_partition(name), punch ? images.target_descriptor() : -1);

    // One scan for them all: each piece's last I/O block is short where
    // its extent ends inside one, as the whole's pieces are, and the
    // library's warning of it at each piece would tell nothing of the
    // partition named.
    const std::vector<Partition> scanned = scan_partitions();
    Pieces whole{name, 0, {}};
    for (const ImageMode::Piece &piece : *listed) {
        const auto found =
            std::find_if(scanned.begin(), scanned.end(),
                         [&](const Partition &partition) { return partition.name == piece.name; });
        // The image's bytes are placed by each piece's size: one the
        // library does not see as its extent would put every later byte
        // out of place.
        if (found == scanned.end() || found->size != piece.size)
            throw Failure(shown + ": the library does not find its extent " +
                          std::to_string(&piece - listed->data() + 1) + " of " +
                          std::to_string(listed->size()) + " as its loop device holds it (" +
                          exact_size(piece.size) + "): " + consequence);
        Partition partition = *found;
        partition.name = name;
        partition.whole_offset = whole.size;
        whole.size += partition.size;
        whole.pieces.push_back({partition, punch ? piece.descriptor : -1, piece.zeros});
    }
    return whole;
}

}  // namespace varnel::tool
