// SPDX-License-Identifier: Apache-2.0
#include "logical/format.h"

#include <cstring>

namespace varnel::tool::logical {
namespace {

uint64_t load(const unsigned char *p, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

void store(unsigned char *p, size_t width, uint64_t value)
{
    for (size_t i = 0; i < width; i++)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint16_t load16(const unsigned char *p) { return static_cast<uint16_t>(load(p, 2)); }
uint32_t load32(const unsigned char *p) { return static_cast<uint32_t>(load(p, 4)); }
uint64_t load64(const unsigned char *p) { return load(p, 8); }

template <size_t N> void load_bytes(const unsigned char *p, std::array<unsigned char, N> *out)
{
    std::memcpy(out->data(), p, N);
}

template <size_t N> void load_bytes(const unsigned char *p, std::array<char, N> *out)
{
    std::memcpy(out->data(), p, N);
}

template <typename T, size_t N> void store_bytes(unsigned char *p, const std::array<T, N> &bytes)
{
    std::memcpy(p, bytes.data(), N);
}

// Where each field lies in its record.
namespace geometry {
constexpr size_t kMagic = 0, kStructSize = 4, kMaxSize = 40, kSlotCount = 44, kBlockSize = 48;
}
namespace header {
constexpr size_t kMagic = 0, kMajor = 4, kMinor = 6, kHeaderSize = 8, kTablesSize = 44;
constexpr size_t kPartitions = 80, kExtents = 92, kGroups = 104, kBlockDevices = 116;
}  // namespace header
namespace partition {
constexpr size_t kName = 0, kAttributes = 36, kFirstExtent = 40, kNumExtents = 44, kGroup = 48;
}
namespace extent {
constexpr size_t kNumSectors = 0, kTargetType = 8, kTargetData = 12, kTargetSource = 20;
}
namespace group {
constexpr size_t kName = 0, kFlags = 36, kMaximumSize = 40;
}
namespace block_device {
constexpr size_t kFirstSector = 0, kAlignment = 8, kAlignmentOffset = 12, kSize = 16;
constexpr size_t kName = 24, kFlags = 60;
}  // namespace block_device

TableDescriptor load_descriptor(const unsigned char *p)
{
    return {load32(p), load32(p + 4), load32(p + 8)};
}

void store_descriptor(unsigned char *p, const TableDescriptor &descriptor)
{
    store(p, 4, descriptor.offset);
    store(p + 4, 4, descriptor.num_entries);
    store(p + 8, 4, descriptor.entry_size);
}

}  // namespace

uint64_t primary_metadata_at(uint32_t max_size, uint32_t slot)
{
    return kMetadataAt + static_cast<uint64_t>(slot) * max_size;
}

uint64_t backup_metadata_at(uint32_t max_size, uint32_t slot_count, uint32_t slot)
{
    return kMetadataAt + (static_cast<uint64_t>(slot_count) + slot) * max_size;
}

std::optional<uint64_t> metadata_end(uint32_t max_size, uint32_t slot_count)
{
    // Both factors hold 32 bits: their product fits 64, twice it may not.
    uint64_t one_set = static_cast<uint64_t>(max_size) * slot_count;
    if (one_set > (UINT64_MAX - kMetadataAt) / 2)
        return std::nullopt;
    return kMetadataAt + 2 * one_set;
}

GeometryRecord decode_geometry(const unsigned char *p)
{
    GeometryRecord record;
    record.magic = load32(p + geometry::kMagic);
    record.struct_size = load32(p + geometry::kStructSize);
    load_bytes(p + kGeometryChecksumAt, &record.checksum);
    record.metadata_max_size = load32(p + geometry::kMaxSize);
    record.metadata_slot_count = load32(p + geometry::kSlotCount);
    record.logical_block_size = load32(p + geometry::kBlockSize);
    return record;
}

void encode_geometry(const GeometryRecord &record, unsigned char *p)
{
    store(p + geometry::kMagic, 4, record.magic);
    store(p + geometry::kStructSize, 4, record.struct_size);
    store_bytes(p + kGeometryChecksumAt, record.checksum);
    store(p + geometry::kMaxSize, 4, record.metadata_max_size);
    store(p + geometry::kSlotCount, 4, record.metadata_slot_count);
    store(p + geometry::kBlockSize, 4, record.logical_block_size);
}

HeaderRecord decode_header(const unsigned char *p, size_t room)
{
    HeaderRecord record;
    record.magic = load32(p + header::kMagic);
    record.major = load16(p + header::kMajor);
    record.minor = load16(p + header::kMinor);
    record.header_size = load32(p + header::kHeaderSize);
    load_bytes(p + kHeaderChecksumAt, &record.header_checksum);
    record.tables_size = load32(p + header::kTablesSize);
    load_bytes(p + kTablesChecksumAt, &record.tables_checksum);
    record.partitions = load_descriptor(p + header::kPartitions);
    record.extents = load_descriptor(p + header::kExtents);
    record.groups = load_descriptor(p + header::kGroups);
    record.block_devices = load_descriptor(p + header::kBlockDevices);
    if (room >= kHeaderSizeV2)
        record.flags = load32(p + kHeaderFlagsAt);
    return record;
}

void encode_header(const HeaderRecord &record, unsigned char *p, size_t room)
{
    store(p + header::kMagic, 4, record.magic);
    store(p + header::kMajor, 2, record.major);
    store(p + header::kMinor, 2, record.minor);
    store(p + header::kHeaderSize, 4, record.header_size);
    store_bytes(p + kHeaderChecksumAt, record.header_checksum);
    store(p + header::kTablesSize, 4, record.tables_size);
    store_bytes(p + kTablesChecksumAt, record.tables_checksum);
    store_descriptor(p + header::kPartitions, record.partitions);
    store_descriptor(p + header::kExtents, record.extents);
    store_descriptor(p + header::kGroups, record.groups);
    store_descriptor(p + header::kBlockDevices, record.block_devices);
    if (room >= kHeaderSizeV2)
        store(p + kHeaderFlagsAt, 4, record.flags);
}

PartitionRecord decode_partition(const unsigned char *p)
{
    PartitionRecord record;
    load_bytes(p + partition::kName, &record.name);
    record.attributes = load32(p + partition::kAttributes);
    record.first_extent_index = load32(p + partition::kFirstExtent);
    record.num_extents = load32(p + partition::kNumExtents);
    record.group_index = load32(p + partition::kGroup);
    return record;
}

void encode_partition(const PartitionRecord &record, unsigned char *p)
{
    store_bytes(p + partition::kName, record.name);
    store(p + partition::kAttributes, 4, record.attributes);
    store(p + partition::kFirstExtent, 4, record.first_extent_index);
    store(p + partition::kNumExtents, 4, record.num_extents);
    store(p + partition::kGroup, 4, record.group_index);
}

ExtentRecord decode_extent(const unsigned char *p)
{
    ExtentRecord record;
    record.num_sectors = load64(p + extent::kNumSectors);
    record.target_type = load32(p + extent::kTargetType);
    record.target_data = load64(p + extent::kTargetData);
    record.target_source = load32(p + extent::kTargetSource);
    return record;
}

void encode_extent(const ExtentRecord &record, unsigned char *p)
{
    store(p + extent::kNumSectors, 8, record.num_sectors);
    store(p + extent::kTargetType, 4, record.target_type);
    store(p + extent::kTargetData, 8, record.target_data);
    store(p + extent::kTargetSource, 4, record.target_source);
}

GroupRecord decode_group(const unsigned char *p)
{
    GroupRecord record;
    load_bytes(p + group::kName, &record.name);
    record.flags = load32(p + group::kFlags);
    record.maximum_size = load64(p + group::kMaximumSize);
    return record;
}

void encode_group(const GroupRecord &record, unsigned char *p)
{
    store_bytes(p + group::kName, record.name);
    store(p + group::kFlags, 4, record.flags);
    store(p + group::kMaximumSize, 8, record.maximum_size);
}

BlockDeviceRecord decode_block_device(const unsigned char *p)
{
    BlockDeviceRecord record;
    record.first_logical_sector = load64(p + block_device::kFirstSector);
    record.alignment = load32(p + block_device::kAlignment);
    record.alignment_offset = load32(p + block_device::kAlignmentOffset);
    record.size = load64(p + block_device::kSize);
    load_bytes(p + block_device::kName, &record.partition_name);
    record.flags = load32(p + block_device::kFlags);
    return record;
}

void encode_block_device(const BlockDeviceRecord &record, unsigned char *p)
{
    store(p + block_device::kFirstSector, 8, record.first_logical_sector);
    store(p + block_device::kAlignment, 4, record.alignment);
    store(p + block_device::kAlignmentOffset, 4, record.alignment_offset);
    store(p + block_device::kSize, 8, record.size);
    store_bytes(p + block_device::kName, record.partition_name);
    store(p + block_device::kFlags, 4, record.flags);
}

std::optional<std::string> name_of(const std::array<char, kNameRoom> &room)
{
    const void *nul = std::memchr(room.data(), '\0', room.size());
    if (nul == nullptr)
        return std::nullopt;
    return std::string(room.data(), static_cast<const char *>(nul) - room.data());
}

std::array<char, kNameRoom> name_room(std::string_view name)
{
    std::array<char, kNameRoom> room{};
    std::memcpy(room.data(), name.data(), name.size() < kNameRoom ? name.size() : kNameRoom - 1);
    return room;
}

}  // namespace varnel::tool::logical
