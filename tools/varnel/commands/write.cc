// SPDX-License-Identifier: Apache-2.0
// varnel write NAME SOURCE... [--erase-rest] [--json] [--progress=json]
#include "commands/block_maps.h"
#include "commands/commands.h"
#include "commands/own_places.h"
#include "commands/sources.h"
#include "transfer/image_write.h"

namespace varnel::tool {

// Hands write_image a callable instead of a finished image, so the sources are opened when
// write_image calls it, not before.
int run_write(const Invocation &invocation)
{
    return write_image(invocation, [&] {
        ImageToWrite image;
        image.reaches = source_reaches(invocation.sources);
        MappedImage mapped = open_mapped_image(invocation);
        // Only the source member is moved out, which leaves mapped.map intact for the next line.
        image.source = std::move(mapped.source);
        image.block_map = mapped.map;
        image.name = sources_name(invocation.sources);
        return image;
    });
}

}  // namespace varnel::tool
