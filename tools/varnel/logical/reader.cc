// SPDX-License-Identifier: Apache-2.0
#include "logical/reader.h"

#include <algorithm>

#include "failure.h"
#include "logical/checksums.h"

namespace varnel::tool::logical {
namespace {

// Turns the bytes of a super partition or an image into the geometry and metadata model, telling
// copies that are blank, damaged and sound apart. The checks run from the outside in: magic,
// version and sizes, checksums, table bounds, and last the rules on the decoded values, each step
// relying on those before it. While metadata is decoded, a broken rule is thrown as Broken, which
// read_metadata() turns into a damaged copy carrying the reason. read_geometry() records its
// problem directly, and read_empty_image() turns either kind of problem into a Failure.
const unsigned char *bytes_of(std::string_view bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.data());
}

bool all_zeros(std::string_view bytes)
{
    // True for an empty view too, so a read that returns nothing counts as blank, not as damaged.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// A copy that breaks a rule of the format: the first one found.
struct Broken {
    std::string problem;
};

// Pairs a descriptor read from the copy with the entry size the decoder will read, so that
// check_table() can compare the two.
struct Table {
    const char *name;  // "partition", as "the partition table" reads
    TableDescriptor descriptor;
    uint32_t known_size;
};

// Checks that the table lies inside the tables and its entries are no
// smaller than the format's.
void check_table(const Table &table, uint32_t tables_size)
{
    const TableDescriptor &d = table.descriptor;
    const std::string what = std::string("the ") + table.name + " table";
    // An empty table may declare any entry size, since none of its entries is read.
    if (d.num_entries != 0 && d.entry_size < table.known_size)
        throw Broken{what + "'s entries are " + std::to_string(d.entry_size) +
                     " bytes, fewer than the " + std::to_string(table.known_size) +
                     " of the format"};
    // 32 bits by 32 bits fits 64, and so does adding 32 more.
    const uint64_t end = d.offset + static_cast<uint64_t>(d.num_entries) * d.entry_size;
    // Ending exactly at tables_size is allowed: offset 100 with 3 entries of 52 bytes ends at 256,
    // which fits tables of 256 bytes but not of 255.
    if (d.offset > tables_size || end > tables_size)
        throw Broken{what + " (offset " + std::to_string(d.offset) + ", " +
                     std::to_string(d.num_entries) + " entries of " + std::to_string(d.entry_size) +
                     " bytes) reaches past the tables' " + std::to_string(tables_size) + " bytes"};
}

// Entry `index` of the table, its known prefix.
const unsigned char *entry(std::string_view tables, const TableDescriptor &d, uint32_t index)
{
    // Steps by the declared entry size, not the known one: with entries of 64 bytes, partition 2
    // begins 128 bytes past the table's offset, and its decoder reads the first 52. The pointer is
    // valid only after check_table() has passed and for an index below num_entries.
    return bytes_of(tables) + d.offset + static_cast<uint64_t>(index) * d.entry_size;
}

std::string name_in(const std::array<char, kNameRoom> &room, const std::string &what)
{
    std::optional<std::string> name = name_of(room);
    if (!name)
        throw Broken{what + "'s name is not NUL-terminated"};
    return *name;
}

Metadata decode_tables(const HeaderRecord &header, std::string_view tables)
{
    const Table partitions{"partition", header.partitions, kPartitionEntrySize};
    const Table extents{"extent", header.extents, kExtentEntrySize};
    const Table groups{"group", header.groups, kGroupEntrySize};
    const Table devices{"block device", header.block_devices, kBlockDeviceEntrySize};
    // All four tables are checked before any entry is read. This also bounds the loops below: a
    // table cannot claim more entries than fit in tables_size.
    for (const Table *table : {&partitions, &extents, &groups, &devices})
        check_table(*table, header.tables_size);

    Metadata metadata;
    metadata.major = header.major;
    metadata.minor = header.minor;
    metadata.header_flags = header.flags;

    // Decoded first, and kept in table order, because partitions refer to extents by their index
    // in the whole table.
    std::vector<Extent> all_extents;
    for (uint32_t i = 0; i < extents.descriptor.num_entries; i++) {
        const ExtentRecord record = decode_extent(entry(tables, extents.descriptor, i));
        if (record.target_type != kTargetLinear && record.target_type != kTargetZero)
            throw Broken{"extent " + std::to_string(i) + " has target type " +
                         std::to_string(record.target_type) + ", neither 0 (linear) nor 1 (zero)"};
        // The target's data and source are carried over for zero extents as well, though they mean
        // something only for linear ones.
        all_extents.push_back(
            {record.num_sectors,
             record.target_type == kTargetLinear ? ExtentKind::kLinear : ExtentKind::kZero,
             record.target_data, record.target_source});
    }
    for (uint32_t i = 0; i < partitions.descriptor.num_entries; i++) {
        const PartitionRecord record = decode_partition(entry(tables, partitions.descriptor, i));
        const std::string what = "partition " + std::to_string(i);
        Partition partition;
        partition.name = name_in(record.name, what);
        partition.attributes = record.attributes;
        partition.group_index = record.group_index;
        // A partition of no extents points nowhere, whatever its index.
        if (record.num_extents != 0) {
            // Added in 64 bits: a first index of 0xffffffff with 2 extents would wrap to 1 in 32
            // bits and pass the test below.
            const uint64_t end =
                static_cast<uint64_t>(record.first_extent_index) + record.num_extents;
            if (end > all_extents.size())
                throw Broken{what + " (" + quoted(partition.name) + "): extents " +
                             std::to_string(record.first_extent_index) + " to " +
                             std::to_string(end - 1) + ", past the " +
                             std::to_string(all_extents.size()) + " there are"};
            // Each partition gets its own copies, so the model needs no shared extent table and
            // one partition's extents can change without touching another's.
            partition.extents.assign(all_extents.begin() + record.first_extent_index,
                                     all_extents.begin() + static_cast<ptrdiff_t>(end));
        }
        metadata.partitions.push_back(std::move(partition));
    }
    for (uint32_t i = 0; i < groups.descriptor.num_entries; i++) {
        const GroupRecord record = decode_group(entry(tables, groups.descriptor, i));
        Group group;
        group.name = name_in(record.name, "group " + std::to_string(i));
        group.flags = record.flags;
        group.maximum_size = record.maximum_size;
        metadata.groups.push_back(std::move(group));
    }
    for (uint32_t i = 0; i < devices.descriptor.num_entries; i++) {
        const BlockDeviceRecord record = decode_block_device(entry(tables, devices.descriptor, i));
        BlockDevice device;
        device.first_logical_sector = record.first_logical_sector;
        device.alignment = record.alignment;
        device.alignment_offset = record.alignment_offset;
        device.size = record.size;
        device.partition_name = name_in(record.partition_name, "block device " + std::to_string(i));
        device.flags = record.flags;
        metadata.block_devices.push_back(std::move(device));
    }
    return metadata;
}

// Returns normally only for a blank or a sound copy; damage leaves by throwing Broken, so this is
// called through read_metadata().
MetadataCopy decode_metadata(const SuperBytes &bytes, uint64_t offset, uint64_t room,
                             const Geometry &geometry, const PhysicalPartition &physical)
{
    MetadataCopy copy;
    // The version is not known yet, so the larger header size is read, but no more than the room,
    // beyond which another copy may begin.
    const std::string head =
        bytes.read_up_to(offset, static_cast<size_t>(std::min<uint64_t>(room, kHeaderSizeV2)));
    // Only these first bytes decide: a zeroed header means no metadata, whatever follows it.
    if (all_zeros(head)) {
        copy.problem = "all zeros: no metadata was written there";
        return copy;
    }
    copy.state = CopyState::kDamaged;
    if (head.size() < kHeaderSizeV0)
        throw Broken{"only " + std::to_string(head.size()) + " bytes, fewer than a header's " +
                     std::to_string(kHeaderSizeV0)};
    // The flags are read once the header is known to hold them.
    HeaderRecord header = decode_header(bytes_of(head), kHeaderSizeV0);
    if (header.magic != kHeaderMagic)
        throw Broken{"wrong magic " + hex(header.magic, 8) + " (metadata's is " +
                     hex(kHeaderMagic, 8) + ")"};
    if (header.major != kMajorVersion)
        throw Broken{"major version " + std::to_string(header.major) + ", not " +
                     std::to_string(kMajorVersion)};
    if (header.minor > kHighestMinorVersion)
        throw Broken{"minor version " + std::to_string(header.minor) + ", above " +
                     std::to_string(kHighestMinorVersion)};
    // The size must be exactly what the version implies: 128 bytes for 10.0 and 10.1, 256 for
    // 10.2.
    const uint32_t header_size = header_size_for_minor(header.minor);
    if (header.header_size != header_size)
        throw Broken{"header_size " + std::to_string(header.header_size) + " in version 10." +
                     std::to_string(header.minor) + ", whose header is " +
                     std::to_string(header_size) + " bytes"};
    // The earlier length test covered only the smaller header: 200 bytes are enough for 10.1 but
    // not for 10.2.
    if (head.size() < header_size)
        throw Broken{"only " + std::to_string(head.size()) + " bytes, fewer than its header's " +
                     std::to_string(header_size)};
    // Tested before tables_size and the table descriptors are used. It covers the tables' checksum
    // as well, which is stored in the header.
    if (header_checksum(std::string_view(head).substr(0, header_size)) != header.header_checksum)
        throw Broken{"the header's checksum does not match"};
    // Decoded again at its real size, now that the checksum matches, to pick up the flags of a
    // 256-byte header.
    header = decode_header(bytes_of(head), header_size);
    // The subtraction cannot wrap, since a whole header was read from within the room. In a room
    // of 65536 bytes, a 256-byte header leaves at most 65280 for the tables.
    if (header.tables_size > room - header_size)
        throw Broken{"tables_size " + std::to_string(header.tables_size) + " passes the end of " +
                     std::to_string(room) + " bytes that the copy has"};
    // Keeps exactly the header and its tables, back to back. After a 128-byte header, `head` may
    // also hold the start of the tables; that part is cut off and read again with the rest.
    copy.bytes =
        head.substr(0, header_size) + bytes.read_up_to(offset + header_size, header.tables_size);
    // A view into copy.bytes, which must therefore stay unchanged until the tables are decoded.
    const std::string_view tables = std::string_view(copy.bytes).substr(header_size);
    // The device or image can end before the room does, so the bytes may run short even though
    // tables_size fits.
    if (tables.size() < header.tables_size)
        throw Broken{"only " + std::to_string(tables.size()) + " of the tables' " +
                     std::to_string(header.tables_size) + " bytes are there"};
    // The entries are decoded only once their bytes match, so damage is reported as such and not
    // as some odd value in a table.
    if (tables_checksum(tables) != header.tables_checksum)
        throw Broken{"the tables' checksum does not match"};
    copy.metadata = decode_tables(header, tables);
    // Comes last because it judges the decoded model, under the geometry and the physical
    // partition, where the checks above looked at the encoding.
    std::string problem = metadata_problem(copy.metadata, geometry, physical);
    if (!problem.empty())
        throw Broken{problem};
    copy.state = CopyState::kSound;
    return copy;
}

}  // namespace

GeometryCopy read_geometry(const SuperBytes &bytes, uint64_t offset,
                           const PhysicalPartition &physical)
{
    GeometryCopy copy;
    const std::string room = bytes.read_up_to(offset, kGeometryRoom);
    // What follows the geometry in its room means nothing: 52 bytes of
    // zeros are no geometry, as on a fresh device, or one cleared.
    if (all_zeros(std::string_view(room).substr(0, kGeometrySize))) {
        copy.problem = "all zeros: no geometry was written there";
        return copy;
    }
    copy.state = CopyState::kDamaged;
    if (room.size() < kGeometrySize) {
        copy.problem = "only " + std::to_string(room.size()) + " bytes, fewer than its " +
                       std::to_string(kGeometrySize);
        return copy;
    }
    const GeometryRecord record = decode_geometry(bytes_of(room));
    // The first test that fails gives the reason, so a foreign magic is not reported as a bad
    // checksum.
    if (record.magic != kGeometryMagic)
        copy.problem = "wrong magic " + hex(record.magic, 8) + " (the geometry's is " +
                       hex(kGeometryMagic, 8) + ")";
    else if (record.struct_size != kGeometrySize)
        copy.problem = "struct_size " + std::to_string(record.struct_size) + ", not " +
                       std::to_string(kGeometrySize);
    else if (geometry_checksum(room) != record.checksum)
        copy.problem = "the checksum does not match";
    if (!copy.problem.empty())
        return copy;
    // Stored before being judged: a copy refused by geometry_problem() still carries these values,
    // so callers must go by its state.
    copy.geometry = {record.metadata_max_size, record.metadata_slot_count,
                     record.logical_block_size};
    copy.problem = geometry_problem(copy.geometry, physical);
    if (copy.problem.empty())
        copy.state = CopyState::kSound;
    return copy;
}

MetadataCopy read_metadata(const SuperBytes &bytes, uint64_t offset, uint64_t room,
                           const Geometry &geometry, const PhysicalPartition &physical)
{
    try {
        return decode_metadata(bytes, offset, room, geometry, physical);
    } catch (const Broken &broken) {
        // A fresh copy, so that a damaged one gives out neither its bytes nor half-decoded
        // metadata.
        MetadataCopy copy;
        copy.state = CopyState::kDamaged;
        copy.problem = broken.problem;
        return copy;
    }
}

EmptyImage read_empty_image(const SuperBytes &bytes, const std::string &partition_name)
{
    // Its block device is no larger than anything here: the caller knows
    // the size of the super it goes to.
    const PhysicalPartition physical{partition_name, 0};
    // An image has no reserved bytes: its geometry lies at 0 and its metadata at 4096, against
    // 4096 and 12288 on super. One copy of each is read, with no backup to turn to, so one that is
    // not sound ends in a Failure.
    const GeometryCopy geometry = read_geometry(bytes, 0, physical);
    if (!geometry.sound())
        throw Failure(bytes.name() + ": the geometry: " + geometry.problem, kExitTrouble);
    // Without this, an image that ends here would give an empty read and be reported as all zeros.
    if (bytes.size() <= kGeometryRoom)
        throw Failure(bytes.name() + ": the metadata: the image ends at its geometry's room",
                      kExitTrouble);
    // The copy's room is metadata_max_size, as on super: an image that
    // ends inside the copy is cut short, and what follows it is not its.
    const MetadataCopy metadata = read_metadata(
        bytes, kGeometryRoom, geometry.geometry.metadata_max_size, geometry.geometry, physical);
    if (!metadata.sound())
        throw Failure(bytes.name() + ": the metadata: " + metadata.problem, kExitTrouble);
    return {geometry.geometry, metadata.metadata};
}

}  // namespace varnel::tool::logical
