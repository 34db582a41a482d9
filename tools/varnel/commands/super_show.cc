// SPDX-License-Identifier: Apache-2.0
// varnel super [show] [--slot S] [--json]
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/super_partition.h"
#include "commands/super_text.h"
#include "failure.h"
#include "logical/message_text.h"
#include "output/human_size.h"
#include "output/json.h"
#include "output/table.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

using nlohmann::ordered_json;

// "READONLY,SLOT_SUFFIXED" as a list; "none" as none.
std::vector<std::string> listed(const std::string &names)
{
    std::vector<std::string> list;
    if (names == "none")
        return list;
    for (size_t at = 0; at <= names.size();) {
        const size_t comma = std::min(names.find(',', at), names.size());
        list.push_back(names.substr(at, comma - at));
        at = comma + 1;
    }
    return list;
}

std::string header_flag_names(uint32_t flags)
{
    std::vector<std::string> names;
    uint32_t left = flags;
    for (auto [bit, name] : {std::pair{logical::kHeaderVirtualAbDevice, "VIRTUAL_AB_DEVICE"},
                             std::pair{logical::kHeaderOverlaysActive, "OVERLAYS_ACTIVE"}}) {
        if ((flags & bit) != 0)
            names.push_back(name);
        left &= ~bit;
    }
    if (left != 0)
        names.push_back(logical::hex(left));
    std::string text;
    for (const std::string &name : names) {
        if (!text.empty())
            text += ',';
        text += name;
    }
    return text.empty() ? "none" : text;
}

std::string version_of(const logical::Metadata &metadata)
{
    return std::to_string(metadata.major) + "." + std::to_string(metadata.minor);
}

// The slots to show: `slot` alone, or every one.
std::vector<uint32_t> shown_slots(const logical::Super &super, std::optional<uint32_t> slot)
{
    const uint32_t count = static_cast<uint32_t>(super.slots.size());
    if (slot && *slot >= count)
        throw Failure(slot_not_counted(kSuper, count, *slot));
    if (slot)
        return {*slot};
    std::vector<uint32_t> all;
    for (uint32_t s = 0; s < count; s++)
        all.push_back(s);
    return all;
}

ordered_json slot_json(const logical::Super &super, uint32_t slot)
{
    const logical::Metadata &metadata = super.slots[slot];
    ordered_json groups = ordered_json::array(), partitions = ordered_json::array(),
                 devices = ordered_json::array(), ranges = ordered_json::array();
    for (uint32_t g = 0; g < metadata.groups.size(); g++) {
        const logical::Group &group = metadata.groups[g];
        groups.push_back({{"name", group.name},
                          {"flags", group.flags},
                          {"maximum_size", group.maximum_size},
                          {"used", metadata.group_use(g)}});
    }
    for (const logical::Partition &partition : metadata.partitions) {
        ordered_json extents = ordered_json::array();
        for (const logical::Extent &extent : partition.extents) {
            const bool linear = extent.kind == logical::ExtentKind::kLinear;
            extents.push_back({{"type", linear ? "linear" : "zero"},
                               {"num_sectors", extent.num_sectors},
                               {"physical_sector", linear ? ordered_json(extent.physical_sector)
                                                          : ordered_json(nullptr)},
                               {"block_device", linear ? ordered_json(extent.block_device_index)
                                                       : ordered_json(nullptr)}});
        }
        partitions.push_back(
            {{"name", partition.name},
             {"group", metadata.groups[partition.group_index].name},
             {"size", partition.size()},
             {"attributes", partition.attributes},
             {"attribute_names", listed(logical::attribute_names(partition.attributes))},
             {"extents", extents}});
    }
    for (const logical::BlockDevice &device : metadata.block_devices)
        devices.push_back({{"partition_name", device.partition_name},
                           {"size", device.size},
                           {"first_logical_sector", device.first_logical_sector},
                           {"alignment", device.alignment},
                           {"alignment_offset", device.alignment_offset},
                           {"flags", device.flags}});
    const logical::BlockDevice &device = metadata.block_devices.at(0);
    for (const logical::SectorRange &range : free_space(super.slots, device))
        ranges.push_back({{"first_sector", range.first}, {"sectors", range.end - range.first}});
    return {{"slot", slot},
            {"suffix", logical::slot_suffix(slot)},
            {"version", version_of(metadata)},
            {"header_flags", metadata.header_flags},
            {"header_flag_names", listed(header_flag_names(metadata.header_flags))},
            {"groups", groups},
            {"partitions", partitions},
            {"block_devices", devices},
            {"free",
             {{"bytes", free_bytes(super.slots, device)},
              {"for_new_extents", free_for_new_extents(super.slots, metadata, super.geometry)},
              {"ranges", ranges}}}};
}

void print_json_of(const logical::Super &super, uint64_t size, const std::vector<uint32_t> &slots)
{
    ordered_json shown = ordered_json::array();
    for (uint32_t slot : slots)
        shown.push_back(slot_json(super, slot));
    ordered_json geometry = nullptr;
    if (super.has_metadata)
        geometry = {{"metadata_max_size", super.geometry.metadata_max_size},
                    {"metadata_slot_count", super.geometry.metadata_slot_count},
                    {"logical_block_size", super.geometry.logical_block_size}};
    print_json({{"partition", kSuper},
                {"size", size},
                {"metadata", super.has_metadata},
                {"geometry", geometry},
                {"notes", super.notes},
                {"slots", shown}},
               2);
}

std::string shown(const std::string &name) { return for_stream(name, stdout); }

void print_slot(const logical::Super &super, uint32_t slot)
{
    const logical::Metadata &metadata = super.slots[slot];
    std::printf("\nslot %s (metadata slot %u): version %s, header flags %s\n",
                slot_name(slot).c_str(), slot, version_of(metadata).c_str(),
                header_flag_names(metadata.header_flags).c_str());
    std::vector<std::vector<std::string>> groups, partitions, devices;
    for (uint32_t g = 0; g < metadata.groups.size(); g++) {
        const logical::Group &group = metadata.groups[g];
        groups.push_back({shown(group.name),
                          group.maximum_size ? human_size(group.maximum_size) : "none",
                          human_size(metadata.group_use(g)), logical::hex(group.flags)});
    }
    print_table({{"GROUP"}, {"MAXIMUM", true}, {"USED", true}, {"FLAGS"}}, groups);
    for (const logical::Partition &partition : metadata.partitions) {
        std::string extents;
        for (const logical::Extent &extent : partition.extents) {
            if (!extents.empty())
                extents += ',';
            extents += extent_text(extent);
        }
        partitions.push_back(
            {shown(partition.name), shown(metadata.groups[partition.group_index].name),
             human_size(partition.size()), logical::attribute_names(partition.attributes),
             extents.empty() ? "none" : extents});
    }
    if (partitions.empty())
        std::printf("no partitions\n");
    else
        print_table({{"PARTITION"}, {"GROUP"}, {"SIZE", true}, {"ATTRIBUTES"}, {"EXTENTS"}},
                    partitions);
    for (const logical::BlockDevice &device : metadata.block_devices)
        devices.push_back({shown(device.partition_name), std::to_string(device.size),
                           std::to_string(device.first_logical_sector),
                           std::to_string(device.alignment),
                           std::to_string(device.alignment_offset), logical::hex(device.flags)});
    print_table({{"BLOCK_DEVICE"},
                 {"BYTES", true},
                 {"FIRST_SECTOR", true},
                 {"ALIGNMENT", true},
                 {"ALIGNMENT_OFFSET", true},
                 {"FLAGS"}},
                devices);
    const logical::BlockDevice &device = metadata.block_devices.at(0);
    std::string ranges;
    for (const logical::SectorRange &range : free_space(super.slots, device)) {
        if (!ranges.empty())
            ranges += ", ";
        ranges += std::to_string(range.first) + "-" + std::to_string(range.end - 1);
    }
    std::printf("free: %s%s, %s of it where a new extent may begin\n",
                human_size(free_bytes(super.slots, device)).c_str(),
                ranges.empty() ? "" : (" (sectors " + ranges + ")").c_str(),
                human_size(free_for_new_extents(super.slots, metadata, super.geometry)).c_str());
}

}  // namespace

int run_super_show(const Invocation &invocation)
{
    SuperPartition super(invocation, false);
    const logical::Super read = super.store().read();
    for (const std::string &note : read.notes)
        std::fprintf(stderr, "varnel: %s\n", note.c_str());
    if (invocation.json) {
        print_json_of(read, super.size(),
                      read.has_metadata ? shown_slots(read, invocation.super.slot)
                                        : std::vector<uint32_t>());
        return 0;
    }
    if (!read.has_metadata) {
        std::printf("%s (%llu bytes) holds no metadata of logical partitions: no geometry at "
                    "byte %llu or %llu, as on a fresh device\n",
                    kSuper, static_cast<unsigned long long>(super.size()),
                    static_cast<unsigned long long>(logical::kPrimaryGeometryAt),
                    static_cast<unsigned long long>(logical::kBackupGeometryAt));
        return 0;
    }
    const std::vector<uint32_t> slots = shown_slots(read, invocation.super.slot);
    const logical::Geometry &geometry = read.geometry;
    std::printf("%s: %s; metadata copies of %u bytes, %u %s, logical blocks of %u bytes\n", kSuper,
                exact_size(super.size()).c_str(), geometry.metadata_max_size,
                geometry.metadata_slot_count, geometry.metadata_slot_count == 1 ? "slot" : "slots",
                geometry.logical_block_size);
    for (uint32_t slot : slots)
        print_slot(read, slot);
    return 0;
}

}  // namespace varnel::tool
