// SPDX-License-Identifier: Apache-2.0
// varnel partitions [--json]: the table as the library sees it.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/logical_listing.h"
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

// The kernel and the tables count in 512-byte sectors, whatever the disk's
// own sector size.
constexpr uint64_t kSector = 512;

// A partition that is not a whole number of I/O blocks ends in a short
// one, which the commands move to its last byte.
bool short_end(const Partition &p) { return p.io_block != 0 && p.size % p.io_block != 0; }

uint64_t last_io_block(const Partition &p)
{
    return short_end(p) ? p.size % p.io_block : p.io_block;
}

// The kernel's sizes and the tables' are whole sectors, an image's whole
// KiB; a size that were not would count the sector it ends in.
uint64_t sectors_of(uint64_t bytes) { return bytes / kSector + (bytes % kSector != 0); }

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
            place.device = other.kernel_name;
            place.number = other.number;
            place.start = other.start;
            shown.push_back({Partition{t.name, other.kernel_name, other.size, 0, nullptr}, place});
        }
    }
    using json = nlohmann::ordered_json;
    if (invocation.json) {
        json list = json::array();
        for (size_t i = 0; i < shown.size(); i++) {
            const auto &[p, place] = shown[i];
            // A partition the library does not find has no I/O block it
            // tells.
            const bool found_here = i < found;
            list.push_back(
                {{"name", p.name},
                 {"device", text_or_null(place.device)},
                 {"size", p.size},
                 {"io_block", found_here ? json(p.io_block) : json()},
                 {"last_io_block", found_here && p.io_block != 0 ? json(last_io_block(p)) : json()},
                 {"kernel_name", text_or_null(place.kernel_name)},
                 {"disk", text_or_null(place.disk)},
                 {"number", place.number != 0 ? json(place.number) : json()},
                 {"start", place.start ? json(*place.start) : json()},
                 {"start_sector", place.start ? json(*place.start / kSector) : json()},
                 {"sectors", sectors_of(p.size)},
                 {"type", text_or_null(place.type)},
                 {"human_size", human_size(p.size)},
                 {"mounted", !place.mount_points.empty()},
                 {"mount_points", place.mount_points}});
            // Only where a disk's table is read is there anything to tell.
            if (place.overlaps)
                list.back()["overlaps"] = overlaps_json(*place.overlaps);
            std::vector<std::string> rest = same_name(p.name, place.kernel_name);
            if (!rest.empty())
                list.back()["same_name_on"] = rest;
        }
        for (json &logical : logical_partitions_json(images.logical()))
            list.push_back(std::move(logical));
        print_json(list, 2);
    } else {
        // Names and mount points are the device's text: escaped on a terminal.
        auto text = [](const std::string &device_text) {
            return device_text.empty() ? "-" : for_stream(device_text, stdout);
        };
        auto number = [](std::optional<uint64_t> value) {
            return value ? std::to_string(*value) : "-";
        };
        using Cell = std::function<std::string(const Shown &, bool found_here)>;
        std::vector<std::pair<Column, Cell>> fields = {
            {{"NAME"}, [&](const Shown &s, bool) { return text(s.partition.name); }},
            {{"DISK"}, [&](const Shown &s, bool) { return text(s.place.disk); }},
            {{"NUMBER", true},
             [&](const Shown &s, bool) {
                 return number(s.place.number != 0 ? std::optional<uint64_t>(s.place.number)
                                                   : std::nullopt);
             }},
            {{"START", true}, [&](const Shown &s, bool) { return number(s.place.start); }},
            {{"SIZE", true}, [](const Shown &s, bool) { return std::to_string(s.partition.size); }},
            {{"START_SECTOR", true},
             [&](const Shown &s, bool) {
                 return number(s.place.start ? std::optional<uint64_t>(*s.place.start / kSector)
                                             : std::nullopt);
             }},
            {{"SECTORS", true},
             [](const Shown &s, bool) { return std::to_string(sectors_of(s.partition.size)); }},
            {{"IO_BLOCK", true},
             [](const Shown &s, bool found_here) {
                 return found_here ? std::to_string(s.partition.io_block) : "-";
             }},
            {{"HUMAN", true}, [](const Shown &s, bool) { return human_size(s.partition.size); }},
            {{"TYPE"}, [&](const Shown &s, bool) { return text(s.place.type); }},
            {{"DEVICE"}, [&](const Shown &s, bool) { return text(s.place.device); }},
            {{"KERNEL"}, [&](const Shown &s, bool) { return text(s.place.kernel_name); }},
            {{"MOUNTED"}, [&](const Shown &s, bool) { return text(joined(s.place.mount_points)); }},
        };
        // A partition that ends in a short I/O block, a table that
        // contradicts itself and a name on two disks are the exceptions,
        // shown when met: every other listing keeps its columns.
        bool short_ends = false;
        for (size_t i = 0; i < found; i++)
            short_ends |= short_end(shown[i].partition);
        if (short_ends) {
            auto io_block = std::find_if(fields.begin(), fields.end(), [](const auto &f) {
                return f.first.heading == "IO_BLOCK";
            });
            fields.insert(io_block + 1, {{"LAST_BLOCK", true}, [](const Shown &s, bool found_here) {
                                             return found_here && short_end(s.partition)
                                                        ? std::to_string(last_io_block(s.partition))
                                                        : "-";
                                         }});
        }
        if (std::any_of(shown.begin(), shown.end(), [](const Shown &s) {
                return s.place.overlaps && !s.place.overlaps->empty();
            }))
            fields.push_back({{"OVERLAPS"}, [&](const Shown &s, bool) {
                                  return text(joined(names_of(s.place.overlaps)));
                              }});
        if (!twice.empty())
            fields.push_back({{"SAME_NAME_ON"}, [&](const Shown &s, bool) {
                                  return text(
                                      joined(same_name(s.partition.name, s.place.kernel_name)));
                              }});
        std::vector<Column> columns;
        for (const auto &field : fields)
            columns.push_back(field.first);
        std::vector<std::vector<std::string>> rows;
        for (size_t i = 0; i < shown.size(); i++) {
            rows.emplace_back();
            for (const auto &field : fields)
                rows.back().push_back(field.second(shown[i], i < found));
        }
        print_table(columns, rows);
        print_logical_partitions(images.logical());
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
    return tell_logical_partitions(images.logical());
}

}  // namespace varnel::tool
