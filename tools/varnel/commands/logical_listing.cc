// SPDX-License-Identifier: Apache-2.0
#include "commands/logical_listing.h"

#include <cstdio>
#include <string>
#include <vector>

#include "logical/format.h"
#include "output/human_size.h"
#include "output/table.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr char kLocation[] = "logical in super";

std::vector<std::string> attribute_list(uint32_t attributes)
{
    std::vector<std::string> names;
    if (attributes == 0)
        return names;
    const std::string text = logical::attribute_names(attributes);
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(',', at), text.size());
        names.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

}  // namespace

nlohmann::ordered_json logical_partitions_json(const ImageMode::LogicalPartitions &logical)
{
    using json = nlohmann::ordered_json;
    json list = json::array();
    for (const ImageMode::LogicalPartition &p : logical.partitions) {
        json extents = json::array();
        uint64_t at = 0;
        for (const logical::Extent &e : p.extents) {
            const bool linear = e.kind == logical::ExtentKind::kLinear;
            // Where it lies in super, and where in the partition.
            extents.push_back(
                {{"type", linear ? "linear" : "zero"},
                 {"sectors", e.num_sectors},
                 {"size", e.num_sectors * logical::kSectorSize},
                 {"offset", at},
                 {"start_sector", linear ? json(e.physical_sector) : json()},
                 {"start", linear ? json(e.physical_sector * logical::kSectorSize) : json()}});
            at += e.num_sectors * logical::kSectorSize;
        }
        list.push_back({{"name", p.name},
                        {"location", kLocation},
                        {"group", p.group},
                        {"size", p.size},
                        {"sectors", p.size / logical::kSectorSize},
                        {"human_size", human_size(p.size)},
                        {"attributes", attribute_list(p.attributes)},
                        {"metadata_slot", logical.slot},
                        {"extents", extents}});
    }
    return list;
}

void print_logical_partitions(const ImageMode::LogicalPartitions &logical)
{
    if (logical.partitions.empty())
        return;
    std::vector<std::vector<std::string>> rows;
    for (const ImageMode::LogicalPartition &p : logical.partitions)
        rows.push_back({for_stream(p.name, stdout), kLocation, for_stream(p.group, stdout),
                        std::to_string(p.size), human_size(p.size),
                        std::to_string(p.extents.size()), logical::attribute_names(p.attributes)});
    std::printf("\n");
    print_table({{"NAME"},
                 {"LOCATION"},
                 {"GROUP"},
                 {"SIZE", true},
                 {"HUMAN", true},
                 {"EXTENTS", true},
                 {"ATTRIBUTES"}},
                rows);
}

int tell_logical_partitions(const ImageMode::LogicalPartitions &logical)
{
    for (const std::string &note : logical.notes)
        std::fprintf(stderr, "varnel: super: %s\n", note.c_str());
    for (const std::string &name : logical.ambiguous)
        std::fprintf(stderr,
                     "varnel: %s names both a logical partition in super and another partition: "
                     "a command that names it is refused\n",
                     for_stream(name, stderr).c_str());
    if (logical.trouble.empty())
        return 0;
    std::fprintf(stderr, "varnel: the logical partitions in super are not listed: %s\n",
                 logical.trouble.c_str());
    return logical.trouble_status;
}

}  // namespace varnel::tool
