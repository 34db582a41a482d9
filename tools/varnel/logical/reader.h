// SPDX-License-Identifier: Apache-2.0
// The one reader of the logical partitions' metadata in the tool: one copy
// of the geometry, one copy of a slot's metadata, and an image of the empty
// form (super_empty.img), from bytes in memory or on a descriptor, every
// rule of the format checked. A copy that breaks one is not an error here
// but a result that says which field broke which rule, so that a check can
// report every copy; super_reader.h makes a super of them. It needs nothing
// of the tool but Failure, the digests and the text helpers, so that the
// fuzzer builds it alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logical/model.h"
#include "logical/rules.h"
#include "logical/super_bytes.h"

namespace varnel::tool::logical {

// kBlank: zeros where the copy would be (a geometry's 52 bytes, a
// header's), as on a partition where nothing was ever written.
enum class CopyState { kSound, kBlank, kDamaged };

struct GeometryCopy {
    CopyState state = CopyState::kBlank;
    Geometry geometry;    // kSound
    std::string problem;  // kBlank, kDamaged: why it is not sound
    bool sound() const { return state == CopyState::kSound; }
};

struct MetadataCopy {
    CopyState state = CopyState::kBlank;
    Metadata metadata;    // kSound
    std::string problem;  // kBlank, kDamaged: why it is not sound
    std::string bytes;    // kSound: the header and tables as read
    bool sound() const { return state == CopyState::kSound; }
};

// The geometry in the room at `offset` of `bytes` (kGeometryRoom bytes,
// fewer where the partition ends first). Throws Failure only where the
// bytes cannot be read.
GeometryCopy read_geometry(const SuperBytes &bytes, uint64_t offset,
                           const PhysicalPartition &physical);

// The metadata copy at `offset`, in a room of `room` bytes (the geometry's
// metadata_max_size, or what the partition holds of it). Throws Failure
// only where the bytes cannot be read.
MetadataCopy read_metadata(const SuperBytes &bytes, uint64_t offset, uint64_t room,
                           const Geometry &geometry, const PhysicalPartition &physical);

// An image of the empty form, as builds ship super_empty.img and as
// `fastboot update-super` sends it: the geometry at offset 0 (its room
// padded to 4096 bytes), then one metadata copy, unpadded, and no data.
struct EmptyImage {
    Geometry geometry;
    Metadata metadata;
    bool operator==(const EmptyImage &) const = default;
};

// Reads and checks an image of the empty form, whose block device must be
// `partition_name`. Throws Failure (kExitTrouble) saying what is wrong:
// "NAME: the geometry: ...", "NAME: the metadata: ...".
EmptyImage read_empty_image(const SuperBytes &bytes, const std::string &partition_name);

}  // namespace varnel::tool::logical
