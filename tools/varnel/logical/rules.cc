// SPDX-License-Identifier: Apache-2.0
#include "logical/rules.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace varnel::tool::logical {
namespace {

std::string version(const Metadata &metadata)
{
    return std::to_string(metadata.major) + "." + std::to_string(metadata.minor);
}

// "partition \"system_a\"" where the name is one, "partition 3" where not.
std::string label(const char *kind, size_t index, const std::string &name)
{
    std::string text = kind;
    text += ' ';
    text += name_problem(name).empty() ? quoted(name) : std::to_string(index);
    return text;
}

std::string sectors(const Extent &extent)
{
    return "sectors " + std::to_string(extent.physical_sector) + " to " +
           std::to_string(extent.end() - 1);
}

// Names of one table: each valid and given once.
template <typename Entry, typename NameOf>
std::string names_problem(const std::vector<Entry> &entries, const char *kind, NameOf name_of_entry)
{
    std::map<std::string_view, size_t> seen;
    for (size_t i = 0; i < entries.size(); i++) {
        const std::string &name = name_of_entry(entries[i]);
        std::string problem = name_problem(name);
        if (!problem.empty())
            return std::string(kind) + " " + std::to_string(i) + ": " + problem;
        auto [first, fresh] = seen.emplace(name, i);
        if (!fresh)
            return std::string(kind) + " " + quoted(name) + " is given twice (" + kind + "s " +
                   std::to_string(first->second) + " and " + std::to_string(i) + ")";
    }
    return "";
}

std::string block_device_problem(const BlockDevice &device, const Geometry &geometry,
                                 const PhysicalPartition &physical)
{
    if (device.partition_name != physical.name)
        return "block device 0 is " + quoted(device.partition_name) + ", not " +
               quoted(physical.name) +
               ": the retrofit form (logical partitions on other physical partitions) is not "
               "supported";
    const std::string name = "block device " + quoted(device.partition_name);
    // geometry_problem() has made sure the metadata's end fits.
    const uint64_t end =
        metadata_end(geometry.metadata_max_size, geometry.metadata_slot_count).value_or(UINT64_MAX);
    if (device.first_logical_sector < (end + kSectorSize - 1) / kSectorSize)
        return name + ": first_logical_sector " + std::to_string(device.first_logical_sector) +
               " lies inside the metadata, which ends at byte " + std::to_string(end);
    if (device.first_logical_sector > device.size / kSectorSize)
        return name + ": first_logical_sector " + std::to_string(device.first_logical_sector) +
               " lies past its size of " + std::to_string(device.size) + " bytes";
    if (physical.size != 0 && device.size > physical.size)
        return name + ": its size of " + std::to_string(device.size) +
               " bytes is larger than the partition's " + std::to_string(physical.size);
    return "";
}

struct Placed {
    Extent extent;
    size_t partition;
    size_t index;
};

std::string extents_problem(const Metadata &metadata)
{
    std::vector<Placed> placed;
    uint64_t total = 0;
    for (size_t p = 0; p < metadata.partitions.size(); p++) {
        const Partition &partition = metadata.partitions[p];
        const std::string name = label("partition", p, partition.name);
        for (size_t e = 0; e < partition.extents.size(); e++) {
            const Extent &extent = partition.extents[e];
            const std::string what = name + ": extent " + std::to_string(e);
            if (extent.num_sectors == 0)
                return what + " has no sectors";
            // Every size in bytes must fit 64 bits, zero extents' too.
            if (extent.num_sectors > UINT64_MAX / kSectorSize - total)
                return what + " makes the partitions larger than 64 bits can count";
            total += extent.num_sectors;
            if (extent.kind != ExtentKind::kLinear)
                continue;
            if (extent.block_device_index >= metadata.block_devices.size())
                return what + " is on block device " + std::to_string(extent.block_device_index) +
                       ", past the " + std::to_string(metadata.block_devices.size()) + " there are";
            const BlockDevice &device = metadata.block_devices[extent.block_device_index];
            const uint64_t device_end = device.size / kSectorSize;
            if (extent.physical_sector < device.first_logical_sector)
                return what + " begins at sector " + std::to_string(extent.physical_sector) +
                       ", before first_logical_sector " +
                       std::to_string(device.first_logical_sector);
            if (extent.physical_sector > device_end ||
                extent.num_sectors > device_end - extent.physical_sector)
                return what + " (" + std::to_string(extent.num_sectors) + " sectors from " +
                       std::to_string(extent.physical_sector) +
                       ") ends past the block device's end at sector " + std::to_string(device_end);
            placed.push_back({extent, p, e});
        }
    }
    std::sort(placed.begin(), placed.end(), [](const Placed &a, const Placed &b) {
        return std::tie(a.extent.physical_sector, a.partition, a.index) <
               std::tie(b.extent.physical_sector, b.partition, b.index);
    });
    for (size_t i = 1; i < placed.size(); i++) {
        const Placed &before = placed[i - 1], &after = placed[i];
        if (after.extent.physical_sector >= before.extent.end())
            continue;
        auto name = [&](const Placed &one) {
            return label("partition", one.partition, metadata.partitions[one.partition].name) +
                   "'s extent " + std::to_string(one.index) + " (" + sectors(one.extent) + ")";
        };
        return name(before) + " overlaps " + name(after);
    }
    return "";
}

}  // namespace

std::string name_problem(std::string_view name)
{
    if (name.empty())
        return "the name is empty";
    if (name.find('\0') != std::string_view::npos)
        return "the name " + quoted(name) + " holds a NUL";
    if (name.size() >= kNameRoom)
        return "the name " + quoted(name) + " is longer than " + std::to_string(kNameRoom - 1) +
               " bytes";
    return "";
}

std::string geometry_problem(const Geometry &geometry, const PhysicalPartition &physical)
{
    if (geometry.metadata_max_size == 0 || geometry.metadata_max_size % kSectorSize != 0)
        return "metadata_max_size " + std::to_string(geometry.metadata_max_size) +
               " is not a whole number of 512-byte sectors";
    if (geometry.metadata_slot_count == 0)
        return "metadata_slot_count is 0";
    if (geometry.logical_block_size == 0 || geometry.logical_block_size % kSectorSize != 0)
        return "logical_block_size " + std::to_string(geometry.logical_block_size) +
               " is not a whole number of 512-byte sectors";
    std::optional<uint64_t> end =
        metadata_end(geometry.metadata_max_size, geometry.metadata_slot_count);
    if (!end)
        return "metadata_max_size " + std::to_string(geometry.metadata_max_size) + " in " +
               std::to_string(geometry.metadata_slot_count) +
               " slots is more than 64 bits can count";
    if (physical.size != 0 && *end > physical.size)
        return "metadata_max_size " + std::to_string(geometry.metadata_max_size) + " in " +
               std::to_string(geometry.metadata_slot_count) + " slots ends at byte " +
               std::to_string(*end) + ", past the partition's end at " +
               std::to_string(physical.size);
    if (geometry.metadata_slot_count > kMostMetadataSlots)
        return "metadata_slot_count " + std::to_string(geometry.metadata_slot_count) +
               " is more than the " + std::to_string(kMostMetadataSlots) +
               " slots the letters a to z name";
    return "";
}

std::string metadata_problem(const Metadata &metadata, const Geometry &geometry,
                             const PhysicalPartition &physical)
{
    if (metadata.major != kMajorVersion)
        return "major version " + std::to_string(metadata.major) + ", not " +
               std::to_string(kMajorVersion);
    if (metadata.minor > kHighestMinorVersion)
        return "minor version " + std::to_string(metadata.minor) + ", above " +
               std::to_string(kHighestMinorVersion);
    if (uint32_t undefined = metadata.header_flags & ~header_flags_for_minor(metadata.minor))
        return "header flags " + hex(undefined) + " are not defined in version " +
               version(metadata);

    if (metadata.block_devices.size() != 1)
        return std::to_string(metadata.block_devices.size()) +
               " block devices: only metadata of one block device, the partition itself, is "
               "supported (not the retrofit or multi-device forms)";
    std::string problem = block_device_problem(metadata.block_devices[0], geometry, physical);
    if (!problem.empty())
        return problem;

    problem = names_problem(metadata.groups, "group",
                            [](const Group &g) -> const std::string & { return g.name; });
    if (!problem.empty())
        return problem;
    problem = names_problem(metadata.partitions, "partition",
                            [](const Partition &p) -> const std::string & { return p.name; });
    if (!problem.empty())
        return problem;

    for (size_t p = 0; p < metadata.partitions.size(); p++) {
        const Partition &partition = metadata.partitions[p];
        if (uint32_t undefined = partition.attributes & ~attributes_for_minor(metadata.minor))
            return label("partition", p, partition.name) + ": attributes " + hex(undefined) +
                   " are not defined in version " + version(metadata);
        if (partition.group_index >= metadata.groups.size())
            return label("partition", p, partition.name) + ": group " +
                   std::to_string(partition.group_index) + ", past the " +
                   std::to_string(metadata.groups.size()) + " there are";
    }
    return extents_problem(metadata);
}

}  // namespace varnel::tool::logical
