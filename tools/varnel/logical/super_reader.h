// SPDX-License-Identifier: Apache-2.0
// A whole super partition's metadata as the reader makes it of its copies:
// the geometry (the primary, else the backup), then each slot's metadata
// (the primary copy, else the backup), each fallback said; and every
// copy's state, so that a check can report each one and exit as cmp does.
// A super with no geometry at all (zeros, as on a fresh device) holds no
// logical partitions: a state of its own, not a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logical/reader.h"

namespace varnel::tool::logical {

enum class CopyKind { kPrimary, kBackup };

// "the primary geometry", "the backup geometry".
std::string geometry_copy_name(CopyKind kind);
// "slot 1's backup metadata".
std::string metadata_copy_name(uint32_t slot, CopyKind kind);

// Every copy of a super's metadata, read and checked.
struct SuperCheck {
    std::string name;          // the partition's, as messages call it
    GeometryCopy geometry[2];  // indexed by CopyKind
    // The geometry the slots were read with: the primary's where it is
    // sound, else the backup's; nullopt where neither is.
    std::optional<CopyKind> geometry_used;
    struct Slot {
        MetadataCopy copies[2];  // indexed by CopyKind
        // Both sound, and the backup's bytes are not the primary's (what a
        // write stopped between the two leaves).
        bool backup_differs = false;
    };
    // One for each of the used geometry's slots; none where there is no
    // geometry.
    std::vector<Slot> slots;

    // Both geometry copies blank: the super holds no metadata.
    bool no_metadata() const;
    // Both geometries sound and different.
    bool backup_geometry_differs() const;
    // A line for each copy, in order (both geometries, then each slot's
    // primary and backup): "slot 0's backup metadata: sound", "the primary
    // geometry: the checksum does not match", "slot 1's backup metadata:
    // sound, but not the same as its primary".
    std::vector<std::string> report() const;
    // As cmp exits: 0 every copy sound and alike; 1 a copy damaged or
    // different, but a sound geometry and every slot a sound copy; 2 no
    // sound geometry (no metadata at all included) or a slot with no
    // sound copy.
    int exit_status() const;
};

// Every copy of the super in `bytes`, whose size is the partition's, and
// whose block device must be `partition_name`. Throws Failure only where
// the bytes cannot be read.
SuperCheck check_super(const SuperBytes &bytes, const std::string &partition_name);

// A super's metadata, as the commands work with it.
struct Super {
    // False where the super holds no metadata (no geometry at all); then
    // `geometry` and `slots` are empty.
    bool has_metadata = false;
    Geometry geometry;
    std::vector<Metadata> slots;  // metadata_slot_count of them
    // What was read in place of what: "the primary geometry: ...; the
    // backup is used", "slot 1's primary metadata: ...; its backup is
    // used".
    std::vector<std::string> notes;
};

// The super that `check` found, or Failure (kExitTrouble) naming the copies
// that made it unreadable: "super: the primary geometry: ...; the backup
// geometry: ...", "super: slot 1's primary metadata: ...; slot 1's backup
// metadata: ...".
Super super_of(const SuperCheck &check);

// check_super() then super_of().
Super read_super(const SuperBytes &bytes, const std::string &partition_name);

}  // namespace varnel::tool::logical
