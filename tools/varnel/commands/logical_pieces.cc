// SPDX-License-Identifier: Apache-2.0
#include "commands/logical_pieces.h"

#include <algorithm>

#include "failure.h"
#include "output/terminal_text.h"

namespace varnel::tool {

void refuse_pieces_for_now(const ImageMode &images, const std::string &name,
                           const std::string &doing, bool writes, const std::string &consequence)
{
    const std::optional<std::vector<ImageMode::Piece>> pieces = images.pieces(name);
    if (!pieces)
        return;
    const std::string shown = for_stream(name, stderr);
    if (pieces->size() > 1)
        throw Failure(shown + " is a logical partition of " + std::to_string(pieces->size()) +
                      " extents in super, and varnel does not yet step across extents in " + doing +
                      " one: " + consequence);
    // A zero extent keeps no byte written into it.
    const bool zeros = std::any_of(pieces->begin(), pieces->end(),
                                   [](const ImageMode::Piece &piece) { return piece.zeros; });
    if (writes && zeros)
        throw Failure(shown + " is a zero extent in super's metadata, which reads as zeros " +
                      "and holds no byte written: " + doing + " it is refused; " + consequence);
}

}  // namespace varnel::tool
