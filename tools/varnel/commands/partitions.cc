// SPDX-License-Identifier: Apache-2.0
// varnel partitions [--json]: the table as the library sees it.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "output/json.h"
#include "output/table.h"

namespace varnel::tool {

int run_partitions(const Invocation &invocation)
{
    ImageMode images(invocation.images);
    images.open("", false, false);
    images.enter({});
    std::vector<Partition> partitions = scan_partitions();
    if (invocation.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Partition &p : partitions)
            list.push_back({{"name", p.name},
                            {"device", p.device},
                            {"size", p.size},
                            {"io_block", p.io_block}});
        print_json(list, 2);
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const Partition &p : partitions)
            rows.push_back({p.name, p.device, std::to_string(p.size), std::to_string(p.io_block)});
        print_table({{"NAME"}, {"DEVICE"}, {"SIZE", true}, {"IO_BLOCK", true}}, rows);
    }
    if (partitions.empty() && !images.active()) {
        std::fprintf(
            stderr, "varnel: the library finds no partition in /proc/partitions: it takes only "
                    "lines whose partition name follows a tab, as a device's kernel writes them\n");
    }
    return 0;
}

}  // namespace varnel::tool
