// SPDX-License-Identifier: Apache-2.0
// varnel partitions [--json]: the table as the library sees it.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "output/human_size.h"
#include "output/json.h"
#include "output/table.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

struct Shown {
    Partition partition;
    ImageMode::Place place;
};

std::string joined(const std::vector<std::string> &texts)
{
    std::string out;
    for (const std::string &text : texts)
        out += (out.empty() ? "" : ",") + text;
    return out;
}

nlohmann::ordered_json text_or_null(const std::string &text)
{
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

// Another partition by its name and number, or a part of the table.
nlohmann::ordered_json overlaps_json(const std::vector<Overlap> &overlaps)
{
    using json = nlohmann::ordered_json;
    json list = json::array();
    for (const Overlap &o : overlaps) {
        const bool partition = o.number != 0;
        list.push_back({{"partition", partition ? json(o.name) : json()},
                        {"number", partition ? json(o.number) : json()},
                        {"table", partition ? json() : json(o.name)},
                        {"first_byte", o.first},
                        {"last_byte", o.last}});
    }
    return list;
}

std::vector<std::string> names_of(const std::optional<std::vector<Overlap>> &overlaps)
{
    std::vector<std::string> names;
    for (const Overlap &o : overlaps.value_or(std::vector<Overlap>()))
        names.push_back(o.name);
    return names;
}

}  // namespace

int run_partitions(const Invocation &invocation)
{
    ImageMode images(invocation.images, invocation.wait);
    images.open_for_listing();
    images.enter({});
    // The library reads at most its table's worth at once: where there is
    // more, it is shown each part in turn.
    std::vector<Shown> shown;
    images.in_parts([&] {
        for (const Partition &p : scan_partitions())
            shown.push_back({p, images.place_of(p.device)});
    });
    // A name the machine's partitions carry more than once: the others are
    // shown after the one the library finds, each marked with the rest.
    const std::vector<ImageMode::NameTwice> &twice = images.listed_twice();
    auto same_name = [&](const std::string &name, const std::string &kernel_name) {
        std::vector<std::string> rest;
        for (const ImageMode::NameTwice &t : twice) {
            if (t.name != name)
                continue;
            for (const std::string &k : t.kernel_names) {
                if (k != kernel_name)
                    rest.push_back(k);
            }
        }
        return rest;
    };
    const size_t found = shown.size();
    for (const ImageMode::NameTwice &t : twice) {
        for (const ImageMode::Other &other : t.others) {
            ImageMode::Place place;
            place.kernel_name = other.kernel_name;
            place.disk = other.disk;
            place.mount_points = other.mount_points;
            shown.push_back({Partition{t.name, other.kernel_name, other.size, 0, nullptr}, place});
        }
    }
    if (invocation.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (size_t i = 0; i < shown.size(); i++) {
            const auto &[p, place] = shown[i];
            list.push_back({{"name", p.name},
                            {"device", p.device},
                            {"size", p.size},
                            {"io_block", p.io_block},
                            {"kernel_name", text_or_null(place.kernel_name)},
                            {"disk", text_or_null(place.disk)},
                            {"human_size", human_size(p.size)},
                            {"mounted", !place.mount_points.empty()},
                            {"mount_points", place.mount_points}});
            // Only where a disk's table is read is there anything to tell.
            if (place.overlaps)
                list.back()["overlaps"] = overlaps_json(*place.overlaps);
            std::vector<std::string> rest = same_name(p.name, place.kernel_name);
            if (!rest.empty())
                list.back()["same_name_on"] = rest;
            // A partition the library does not find has no I/O block it
            // tells.
            if (i >= found)
                list.back()["io_block"] = nullptr;
        }
        print_json(list, 2);
    } else {
        // Names and mount points are the device's text: escaped on a terminal.
        auto cell = [](const std::string &text) {
            return text.empty() ? "-" : for_stream(text, stdout);
        };
        // A table that contradicts itself is the exception, shown when met:
        // every other listing keeps its columns.
        const bool overlapping = std::any_of(shown.begin(), shown.end(), [](const Shown &s) {
            return s.place.overlaps && !s.place.overlaps->empty();
        });
        std::vector<std::vector<std::string>> rows;
        for (size_t i = 0; i < shown.size(); i++) {
            const auto &[p, place] = shown[i];
            rows.push_back({cell(p.name), cell(p.device), std::to_string(p.size),
                            i < found ? std::to_string(p.io_block) : "-", cell(place.kernel_name),
                            cell(place.disk), human_size(p.size),
                            cell(joined(place.mount_points))});
            if (overlapping)
                rows.back().push_back(cell(joined(names_of(place.overlaps))));
            if (!twice.empty())
                rows.back().push_back(cell(joined(same_name(p.name, place.kernel_name))));
        }
        std::vector<Column> columns = {{"NAME"},   {"DEVICE"}, {"SIZE", true},  {"IO_BLOCK", true},
                                       {"KERNEL"}, {"DISK"},   {"HUMAN", true}, {"MOUNTED"}};
        if (overlapping)
            columns.push_back({"OVERLAPS"});
        if (!twice.empty())
            columns.push_back({"SAME_NAME_ON"});
        print_table(columns, rows);
    }
    for (const ImageMode::NameTwice &t : twice) {
        std::fprintf(stderr,
                     "varnel: %s is on %s: a command that names it is refused; name the disk "
                     "with --disk\n",
                     for_stream(t.name, stderr).c_str(),
                     for_stream(joined(t.kernel_names), stderr).c_str());
    }
    if (shown.empty() && !images.private_root()) {
        std::fprintf(
            stderr, "varnel: the library finds no partition in /proc/partitions: it takes only "
                    "lines whose partition name follows a tab, as a device's kernel writes them\n");
    }
    return 0;
}

}  // namespace varnel::tool
