// SPDX-License-Identifier: Apache-2.0
// What varnel super create, resize, delete, update and init do to the
// metadata of a super partition once it is open, and what the fastboot
// server's logical-partition commands call with it, so that both make the
// same change alike: the metadata read through the store (every copy
// checked, a damaged one's backup taken), changed on the model
// (logical/operations.h), written through the store slot by slot (each
// slot's two copies one after the other, synchronously, read back), with a
// summary of what was done.
//
// Each throws Failure where the change cannot be made, saying why (a size
// too large saying how much is free), with nothing written; the metadata
// that cannot be read (no geometry, a slot with no sound copy) is such a
// refusal too. Where a write fails part way, the Failure names the copy,
// and every slot reads as before or as after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logical/format.h"
#include "logical/operations.h"
#include "logical/store.h"

namespace varnel::tool {

// What a change did.
struct SuperChange {
    // The copies the reader took in place of damaged ones, as it says it
    // ("slot 1's primary metadata: ...; its backup is used"); the slots
    // written are mended.
    std::vector<std::string> notes;
    // The metadata slots written, in order.
    std::vector<uint32_t> slots;
    // One line, without "varnel: ": what changed, in which slots, and what
    // was left as it was.
    std::string summary;
};

// `slot`: that metadata slot alone (0 for the suffix _a); every slot of the
// metadata when not given.

// A new partition, READONLY where asked, in its group, at the lowest free
// aligned sectors; the same extents in every slot given. Refused for a name
// that no command could reach it by: one of `physical` (the physical
// partitions' names, super's and misc's among them, which every command
// takes for the physical partition), or one the tool cannot list (bytes
// other than printable ASCII, a space or an apostrophe).
SuperChange create_logical_partition(const logical::SuperStore &store,
                                     const logical::NewPartition &partition,
                                     const std::vector<std::string> &physical,
                                     std::optional<uint32_t> slot = std::nullopt);
// Partition `name` made `size` bytes (0 for none; aligned up to the logical
// block), its UPDATED attribute cleared.
SuperChange resize_logical_partition(const logical::SuperStore &store, const std::string &name,
                                     uint64_t size, std::optional<uint32_t> slot = std::nullopt);
// Partition `name` removed; its bytes stay as they were.
SuperChange delete_logical_partition(const logical::SuperStore &store, const std::string &name,
                                     std::optional<uint32_t> slot = std::nullopt);

// The layout of `image`, the bytes of an image of the empty form
// (super_empty.img, or a download of it) that messages call `image_name`,
// in every slot: with `wipe` exactly, otherwise each partition the slot
// also holds in the same group keeping its extents where they fit. On a
// super with no metadata, the image's geometry and metadata are written
// whole. The image is read and checked before anything else.
// The most bytes an image of the empty form is taken of: far more than any
// build's metadata (the image's copy must fit the device's
// metadata_max_size, which is checked once it is read).
constexpr size_t kLargestEmptyImage = logical::kGeometryRoom + (16 << 20);

SuperChange update_super(const logical::SuperStore &store, std::string_view image,
                         const std::string &image_name, bool wipe);

// Fresh metadata of `request` over all of the super, its geometry
// included. Sound metadata there (a geometry and a sound copy of every
// slot) is refused unless `force`.
SuperChange init_super(const logical::SuperStore &store, const logical::InitRequest &request,
                       bool force);

// On standard error, as varnel super tells a change once it is made: the
// notes, each as a message of the tool's, then the summary.
void tell_super_change(const SuperChange &change);

}  // namespace varnel::tool
