// SPDX-License-Identifier: Apache-2.0
// The logical partitions' metadata as the tool works with it: the geometry
// of a super partition and one metadata slot's partitions, groups and block
// devices, plain values with none of the format's offsets, counts or
// checksums (the reader and the writer turn one into the other).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logical/format.h"

namespace varnel::tool::logical {

struct Geometry {
    uint32_t metadata_max_size = 0;    // bytes of each metadata copy's room
    uint32_t metadata_slot_count = 0;  // slot 0 is suffix _a, slot 1 _b, ...
    uint32_t logical_block_size = 0;   // bytes; partitions' sizes are multiples of it
    bool operator==(const Geometry &) const = default;
};

enum class ExtentKind { kLinear, kZero };

// Sectors of a partition, in order: on a block device (linear), or zeros.
struct Extent {
    uint64_t num_sectors = 0;
    ExtentKind kind = ExtentKind::kLinear;
    uint64_t physical_sector = 0;     // linear: where on the block device
    uint32_t block_device_index = 0;  // linear: which block device
    bool operator==(const Extent &) const = default;
    uint64_t end() const { return physical_sector + num_sectors; }
};

struct Partition {
    std::string name;
    uint32_t attributes = 0;  // kReadonly, kSlotSuffixed, kUpdated, kDisabled
    uint32_t group_index = 0;
    std::vector<Extent> extents;
    bool operator==(const Partition &) const = default;

    // The sum of its extents, in bytes.
    uint64_t size() const;
    uint64_t sectors() const;
    bool has(uint32_t attribute) const { return (attributes & attribute) != 0; }
};

struct Group {
    std::string name;
    uint32_t flags = 0;
    uint64_t maximum_size = 0;  // bytes; 0: no limit
    bool operator==(const Group &) const = default;
};

struct BlockDevice {
    uint64_t first_logical_sector = 0;  // where partitions may begin
    uint32_t alignment = 0;             // bytes; 0: none beyond the logical block
    uint32_t alignment_offset = 0;      // bytes: where the first aligned unit begins
    uint64_t size = 0;                  // bytes
    std::string partition_name;         // the physical partition ("super")
    uint32_t flags = 0;
    bool operator==(const BlockDevice &) const = default;
};

// One metadata slot's contents.
struct Metadata {
    uint16_t major = kMajorVersion;
    uint16_t minor = 0;
    uint32_t header_flags = 0;  // kHeaderVirtualAbDevice, kHeaderOverlaysActive
    std::vector<Partition> partitions;
    std::vector<Group> groups;
    std::vector<BlockDevice> block_devices;
    bool operator==(const Metadata &) const = default;

    const Partition *find_partition(std::string_view name) const;
    Partition *find_partition(std::string_view name);
    std::optional<uint32_t> find_group(std::string_view name) const;
    // Bytes of the group's partitions, leaving out `except` (a partition's
    // name) where it is one of them.
    uint64_t group_use(uint32_t group, std::string_view except = {}) const;
};

// The lowest minor version that can hold `metadata`: 2 for header flags, 1
// for the UPDATED or DISABLED attribute, otherwise 0.
uint16_t lowest_minor(const Metadata &metadata);

// The slot suffix of metadata slot `slot`: "_a", "_b", ...
std::string slot_suffix(uint32_t slot);

// "READONLY", "READONLY,SLOT_SUFFIXED", "none"; bits the format does not
// define as a number.
std::string attribute_names(uint32_t attributes);

}  // namespace varnel::tool::logical
