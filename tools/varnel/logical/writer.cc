// SPDX-License-Identifier: Apache-2.0
#include "logical/writer.h"

#include <stdexcept>

#include "failure.h"
#include "logical/checksums.h"
#include "logical/rules.h"

namespace varnel::tool::logical {
namespace {

unsigned char *at(std::string *bytes, uint64_t offset)
{
    return reinterpret_cast<unsigned char *>(bytes->data()) + offset;
}

void check_name(const std::string &what, const std::string &name)
{
    std::string problem = name_problem(name);
    if (!problem.empty())
        throw Failure("cannot write the metadata: " + what + ": " + problem);
}

// A table's descriptor, placed at `*offset` and moving it past the table.
TableDescriptor place(uint64_t *offset, size_t entries, uint32_t entry_size)
{
    TableDescriptor descriptor{static_cast<uint32_t>(*offset), static_cast<uint32_t>(entries),
                               entry_size};
    *offset += static_cast<uint64_t>(entries) * entry_size;
    return descriptor;
}

}  // namespace

std::string encode_metadata(const Metadata &metadata, const Geometry &geometry)
{
    if (metadata.major != kMajorVersion || metadata.minor > kHighestMinorVersion)
        throw Failure("cannot write metadata of version " + std::to_string(metadata.major) + "." +
                      std::to_string(metadata.minor) + ": this tool writes 10.0 to 10.2");
    for (const Partition &partition : metadata.partitions)
        check_name("a partition", partition.name);
    for (const Group &group : metadata.groups)
        check_name("a group", group.name);
    for (const BlockDevice &device : metadata.block_devices)
        check_name("a block device", device.partition_name);

    size_t extent_count = 0;
    for (const Partition &partition : metadata.partitions)
        extent_count += partition.extents.size();
    const uint32_t header_size = header_size_for_minor(metadata.minor);
    HeaderRecord header;
    uint64_t tables_size = 0;
    header.partitions = place(&tables_size, metadata.partitions.size(), kPartitionEntrySize);
    header.extents = place(&tables_size, extent_count, kExtentEntrySize);
    header.groups = place(&tables_size, metadata.groups.size(), kGroupEntrySize);
    header.block_devices =
        place(&tables_size, metadata.block_devices.size(), kBlockDeviceEntrySize);
    // The counts are bounded by what fits in memory; the sizes, not being
    // more than metadata_max_size, fit their 32 bits.
    if (header_size + tables_size > geometry.metadata_max_size)
        throw Failure("the metadata (" + std::to_string(metadata.partitions.size()) +
                      " partitions, " + std::to_string(extent_count) + " extents, " +
                      std::to_string(metadata.groups.size()) + " groups) takes " +
                      std::to_string(header_size + tables_size) + " bytes, more than the " +
                      std::to_string(geometry.metadata_max_size) + " of metadata_max_size");
    header.magic = kHeaderMagic;
    header.major = metadata.major;
    header.minor = metadata.minor;
    header.header_size = header_size;
    header.tables_size = static_cast<uint32_t>(tables_size);
    header.flags = metadata.header_flags;

    std::string bytes(header_size + tables_size, '\0');
    encode_header(header, at(&bytes, 0), header_size);
    unsigned char *tables = at(&bytes, header_size);
    uint32_t first_extent = 0;
    for (size_t i = 0; i < metadata.partitions.size(); i++) {
        const Partition &partition = metadata.partitions[i];
        PartitionRecord record;
        record.name = name_room(partition.name);
        record.attributes = partition.attributes;
        record.first_extent_index = first_extent;
        record.num_extents = static_cast<uint32_t>(partition.extents.size());
        record.group_index = partition.group_index;
        encode_partition(record, tables + header.partitions.offset + i * kPartitionEntrySize);
        for (const Extent &extent : partition.extents) {
            ExtentRecord entry;
            entry.num_sectors = extent.num_sectors;
            entry.target_type = extent.kind == ExtentKind::kLinear ? kTargetLinear : kTargetZero;
            entry.target_data = extent.physical_sector;
            entry.target_source = extent.block_device_index;
            encode_extent(entry, tables + header.extents.offset +
                                     static_cast<uint64_t>(first_extent) * kExtentEntrySize);
            first_extent++;
        }
    }
    for (size_t i = 0; i < metadata.groups.size(); i++) {
        const Group &group = metadata.groups[i];
        GroupRecord record;
        record.name = name_room(group.name);
        record.flags = group.flags;
        record.maximum_size = group.maximum_size;
        encode_group(record, tables + header.groups.offset + i * kGroupEntrySize);
    }
    for (size_t i = 0; i < metadata.block_devices.size(); i++) {
        const BlockDevice &device = metadata.block_devices[i];
        BlockDeviceRecord record;
        record.first_logical_sector = device.first_logical_sector;
        record.alignment = device.alignment;
        record.alignment_offset = device.alignment_offset;
        record.size = device.size;
        record.partition_name = name_room(device.partition_name);
        record.flags = device.flags;
        encode_block_device(record,
                            tables + header.block_devices.offset + i * kBlockDeviceEntrySize);
    }
    seal_metadata(&bytes);
    return bytes;
}

std::string encode_geometry(const Geometry &geometry)
{
    GeometryRecord record;
    record.magic = kGeometryMagic;
    record.struct_size = kGeometrySize;
    record.metadata_max_size = geometry.metadata_max_size;
    record.metadata_slot_count = geometry.metadata_slot_count;
    record.logical_block_size = geometry.logical_block_size;
    std::string bytes(kGeometryRoom, '\0');
    encode_geometry(record, at(&bytes, 0));
    seal_geometry(&bytes);
    return bytes;
}

std::string encode_empty_image(const Geometry &geometry, const Metadata &metadata)
{
    return encode_geometry(geometry) + encode_metadata(metadata, geometry);
}

std::string encode_metadata_area(const Geometry &geometry, const std::vector<Metadata> &slots)
{
    const uint32_t size = geometry.metadata_max_size, count = geometry.metadata_slot_count;
    std::optional<uint64_t> end = metadata_end(size, count);
    if (!end || slots.size() != count)
        throw std::logic_error("a metadata area of " + std::to_string(slots.size()) +
                               " slots for a geometry of " + std::to_string(count));
    std::string area(*end, '\0');
    const std::string geometry_bytes = encode_geometry(geometry);
    area.replace(kPrimaryGeometryAt, kGeometryRoom, geometry_bytes);
    area.replace(kBackupGeometryAt, kGeometryRoom, geometry_bytes);
    for (uint32_t s = 0; s < count; s++) {
        const std::string copy = encode_metadata(slots[s], geometry);
        area.replace(primary_metadata_at(size, s), copy.size(), copy);
        area.replace(backup_metadata_at(size, count, s), copy.size(), copy);
    }
    return area;
}

}  // namespace varnel::tool::logical
