// SPDX-License-Identifier: Apache-2.0
// The SHA-256 checksums that seal the metadata's pieces: the geometry's
// over its 52 bytes and the header's over its header_size bytes, each with
// its own checksum field taken as zeros, and the tables' over tables_size
// bytes. The reader checks them; the writer, and tests and the fuzzer that
// make hostile copies with checksums right over wrong tables, seal with
// them.
#pragma once

#include <string>
#include <string_view>

#include "logical/format.h"

namespace varnel::tool::logical {

// `geometry` holds at least kGeometrySize bytes.
Digest256 geometry_checksum(std::string_view geometry);
// `header` holds exactly the header's header_size bytes.
Digest256 header_checksum(std::string_view header);
Digest256 tables_checksum(std::string_view tables);

// Computes and stores the checksum of the geometry at the start of `bytes`
// (where they hold one's 52 bytes).
void seal_geometry(std::string *bytes);
// Computes and stores both checksums of the metadata copy at the start of
// `bytes`, its header_size and tables_size as they stand, where they fit
// in `bytes` (a field that does not is left alone).
void seal_metadata(std::string *bytes);

}  // namespace varnel::tool::logical
