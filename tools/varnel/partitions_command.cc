// varnel partitions: the table as the library sees it.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "image_mode.h"
#include "partition_table.h"

namespace varnel::tool {
namespace {

// Scans for partitions and prints them as a JSON array or as a text table. run_partitions() sets
// up the image mode first, scans once, and hands the same list to one of the two printers. An
// empty list is no failure: the output is then "[]" or the heading alone.
void print_json(const std::vector<Partition> &partitions)
{
    // The ordered type keeps the keys as inserted, name first; the plain json type would sort
    // them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Partition &p : partitions)
        list.push_back(
            {{"name", p.name}, {"device", p.device}, {"size", p.size}, {"io_block", p.io_block}});
    // Names are the listing's bytes: any that are not UTF-8 are shown
    // replaced rather than refused.
    std::string text = list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

void print_table(const std::vector<Partition> &partitions)
{
    // The heading is row 0, so it counts towards the widths and is printed by the same loop as the
    // partitions.
    std::vector<std::vector<std::string>> rows = {{"NAME", "DEVICE", "SIZE", "IO_BLOCK"}};
    for (const Partition &p : partitions)
        rows.push_back({p.name, p.device, std::to_string(p.size), std::to_string(p.io_block)});
    size_t widths[4] = {};
    for (const auto &row : rows) {
        for (size_t i = 0; i < 4; i++)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows) {
        // Names and devices to the left, numbers to the right.
        std::printf("%-*s  %-*s  %*s  %*s\n", static_cast<int>(widths[0]), row[0].c_str(),
                    static_cast<int>(widths[1]), row[1].c_str(), static_cast<int>(widths[2]),
                    row[2].c_str(), static_cast<int>(widths[3]), row[3].c_str());
    }
}

}  // namespace

int run_partitions(const Invocation &invocation)
{
    ImageMode images(invocation.images);
    images.open("", false);
    images.enter({});
    std::vector<Partition> partitions = scan_partitions();
    if (invocation.json)
        print_json(partitions);
    else
        print_table(partitions);
    // The hint goes to standard error, so JSON on standard output still parses, and the exit
    // status stays 0.
    if (partitions.empty() && !images.active()) {
        std::fprintf(
            stderr, "varnel: the library finds no partition in /proc/partitions: it takes only "
                    "lines whose partition name follows a tab, as a device's kernel writes them\n");
    }
    return 0;
}

}  // namespace varnel::tool
