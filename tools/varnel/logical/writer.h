// SPDX-License-Identifier: Apache-2.0
// The one writer of the logical partitions' metadata in the tool: the model
// (model.h) to the bytes of a metadata copy, of a geometry, of an image of
// the empty form and of a whole metadata area. A copy's tables come in the
// order partitions, extents, groups, block devices, with no gaps, their
// offsets counted from the end of the header; each partition's extents in
// its order. What the writer makes, the reader reads back equal.
#pragma once

#include <string>
#include <vector>

#include "logical/model.h"

namespace varnel::tool::logical {

// One metadata copy: its header (as large as its minor version says), then
// its tables, both checksums made. Throws Failure where the model cannot be
// written (a version other than 10.0 to 10.2, a name that is not one) or
// does not fit the geometry's metadata_max_size.
std::string encode_metadata(const Metadata &metadata, const Geometry &geometry);

// The geometry's room: kGeometryRoom bytes, the first kGeometrySize the
// geometry, sealed, the rest zeros.
std::string encode_geometry(const Geometry &geometry);

// An image of the empty form: the geometry's room, then one copy of
// `metadata`, unpadded. Throws Failure as encode_metadata().
std::string encode_empty_image(const Geometry &geometry, const Metadata &metadata);

// The first metadata_end() bytes of a super: the reserved bytes, both
// geometries, every slot's primary copy, then every slot's backup, each in
// its room padded with zeros. `slots` holds metadata_slot_count entries.
// Throws Failure as encode_metadata().
std::string encode_metadata_area(const Geometry &geometry, const std::vector<Metadata> &slots);

}  // namespace varnel::tool::logical
