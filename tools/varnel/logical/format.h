// SPDX-License-Identifier: Apache-2.0
// The on-disk layout of the metadata that describes the logical partitions
// inside Android's `super` partition: where each piece lies, its magics and
// sizes, and each record decoded from bytes and encoded to them field by
// field, little-endian whatever the machine. Nothing here judges a value:
// the reader (reader.h) does, with the model's rules (rules.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::tool::logical {

// Sizes in the tables count 512-byte sectors, whatever the device's blocks.
constexpr uint64_t kSectorSize = 512;

// On a super partition: 4096 bytes reserved (left to the bootloader, read
// as zeros), the geometry at 4096 and its backup at 8192, each in a room of
// 4096 bytes, then the metadata: every slot's primary copy, then every
// slot's backup, each in a room of metadata_max_size bytes.
constexpr uint64_t kReservedSize = 4096;
constexpr uint64_t kGeometryRoom = 4096;
constexpr uint64_t kPrimaryGeometryAt = 4096;
constexpr uint64_t kBackupGeometryAt = 8192;
constexpr uint64_t kMetadataAt = 12288;
// The most metadata slots a super may have: one for each letter a slot's
// suffix can take (_a to _z). Devices have two, or three; each slot is read
// twice, and kept, by every command that reads super.
constexpr uint32_t kMostMetadataSlots = 26;

// Where slot `slot`'s copies lie, and where the metadata ends (where the
// space of the partitions may begin), for metadata of `max_size` bytes a
// copy and `slot_count` slots; nullopt where the sum does not fit 64 bits.
uint64_t primary_metadata_at(uint32_t max_size, uint32_t slot);
uint64_t backup_metadata_at(uint32_t max_size, uint32_t slot_count, uint32_t slot);
std::optional<uint64_t> metadata_end(uint32_t max_size, uint32_t slot_count);

// The geometry: 52 bytes used of its room.
constexpr uint32_t kGeometryMagic = 0x616C4467;
constexpr uint32_t kGeometrySize = 52;

// A metadata copy: a header, then its tables.
constexpr uint32_t kHeaderMagic = 0x414C5030;
constexpr uint16_t kMajorVersion = 10;
constexpr uint16_t kHighestMinorVersion = 2;
// 128 bytes up to minor version 1; minor version 2 adds the header's flags
// and room for more (256 bytes).
constexpr uint32_t kHeaderSizeV0 = 128;
constexpr uint32_t kHeaderSizeV2 = 256;
constexpr uint32_t header_size_for_minor(uint16_t minor)
{
    return minor >= 2 ? kHeaderSizeV2 : kHeaderSizeV0;
}
// The header's flags (minor version 2).
constexpr uint32_t kHeaderVirtualAbDevice = 1;
constexpr uint32_t kHeaderOverlaysActive = 2;
constexpr uint32_t header_flags_for_minor(uint16_t minor)
{
    return minor >= 2 ? kHeaderVirtualAbDevice | kHeaderOverlaysActive : 0;
}

// The table entries' sizes as known here; a copy may declare larger ones,
// of which the known prefix is read.
constexpr uint32_t kPartitionEntrySize = 52;
constexpr uint32_t kExtentEntrySize = 24;
constexpr uint32_t kGroupEntrySize = 48;
constexpr uint32_t kBlockDeviceEntrySize = 64;
// A name's room, its NUL included.
constexpr size_t kNameRoom = 36;

// A partition's attributes. UPDATED and DISABLED came with minor version 1.
constexpr uint32_t kReadonly = 1;
constexpr uint32_t kSlotSuffixed = 2;
constexpr uint32_t kUpdated = 4;
constexpr uint32_t kDisabled = 8;
constexpr uint32_t attributes_for_minor(uint16_t minor)
{
    return minor >= 1 ? kReadonly | kSlotSuffixed | kUpdated | kDisabled
                      : kReadonly | kSlotSuffixed;
}

// An extent's target: sectors of a block device, or zeros.
constexpr uint32_t kTargetLinear = 0;
constexpr uint32_t kTargetZero = 1;

using Digest256 = std::array<unsigned char, 32>;

struct GeometryRecord {
    uint32_t magic = 0;
    uint32_t struct_size = 0;
    Digest256 checksum{};
    uint32_t metadata_max_size = 0;
    uint32_t metadata_slot_count = 0;
    uint32_t logical_block_size = 0;
};
// Where the geometry's checksum lies in its 52 bytes.
constexpr size_t kGeometryChecksumAt = 8;

struct TableDescriptor {
    uint32_t offset = 0;  // from the end of the header
    uint32_t num_entries = 0;
    uint32_t entry_size = 0;
};

struct HeaderRecord {
    uint32_t magic = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint32_t header_size = 0;
    Digest256 header_checksum{};
    uint32_t tables_size = 0;
    Digest256 tables_checksum{};
    TableDescriptor partitions, extents, groups, block_devices;
    uint32_t flags = 0;  // minor version 2 only
};
// Where the checksums lie in the header.
constexpr size_t kHeaderChecksumAt = 12;
constexpr size_t kTablesChecksumAt = 48;
// Where the header's flags lie, in a header of kHeaderSizeV2 bytes.
constexpr size_t kHeaderFlagsAt = 128;

struct PartitionRecord {
    std::array<char, kNameRoom> name{};
    uint32_t attributes = 0;
    uint32_t first_extent_index = 0;
    uint32_t num_extents = 0;
    uint32_t group_index = 0;
};

struct ExtentRecord {
    uint64_t num_sectors = 0;
    uint32_t target_type = 0;
    uint64_t target_data = 0;    // the first sector, for a linear extent
    uint32_t target_source = 0;  // the block device's index
};

struct GroupRecord {
    std::array<char, kNameRoom> name{};
    uint32_t flags = 0;
    uint64_t maximum_size = 0;  // bytes; 0: no limit
};

struct BlockDeviceRecord {
    uint64_t first_logical_sector = 0;
    uint32_t alignment = 0;
    uint32_t alignment_offset = 0;
    uint64_t size = 0;  // bytes
    std::array<char, kNameRoom> partition_name{};
    uint32_t flags = 0;
};

// Each decode reads exactly its record's known size from `p`; each encode
// writes exactly that many bytes at `p`. The header's flags are read and
// written only for a header of kHeaderSizeV2 bytes or more (`room`).
GeometryRecord decode_geometry(const unsigned char *p);
void encode_geometry(const GeometryRecord &record, unsigned char *p);
HeaderRecord decode_header(const unsigned char *p, size_t room);
void encode_header(const HeaderRecord &record, unsigned char *p, size_t room);
PartitionRecord decode_partition(const unsigned char *p);
void encode_partition(const PartitionRecord &record, unsigned char *p);
ExtentRecord decode_extent(const unsigned char *p);
void encode_extent(const ExtentRecord &record, unsigned char *p);
GroupRecord decode_group(const unsigned char *p);
void encode_group(const GroupRecord &record, unsigned char *p);
BlockDeviceRecord decode_block_device(const unsigned char *p);
void encode_block_device(const BlockDeviceRecord &record, unsigned char *p);

// A name's room as a string: up to its NUL; nullopt where the room holds
// none.
std::optional<std::string> name_of(const std::array<char, kNameRoom> &room);
// `name` in a room, NUL-padded; it must be shorter than the room.
std::array<char, kNameRoom> name_room(std::string_view name);

}  // namespace varnel::tool::logical
