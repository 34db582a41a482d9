// SPDX-License-Identifier: Apache-2.0
#include "devices/block_devices.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace varnel::tool {
namespace {

constexpr char kClassBlock[] = "/sys/class/block";
// The kernel counts a block device's size in 512-byte sectors, whatever
// its logical block size.
constexpr uint64_t kSysfsSector = 512;

// A file that is missing or cannot be read gives "", the same as an empty first line.
std::string first_line(const std::filesystem::path &path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// "MAJOR:MINOR", as the dev file holds it.
bool parse_device(const std::string &text, dev_t &device)
{
    unsigned major = 0, minor = 0;
    char colon = 0;
    std::istringstream fields(text);
    // For "8:1" this reads 8, the colon and 1. An empty text fails at the first number.
    if (!(fields >> major >> colon >> minor) || colon != ':')
        return false;
    device = makedev(major, minor);
    return true;
}

// A uevent is KEY=VALUE lines.
std::string uevent_value(const std::filesystem::path &uevent, const std::string &key)
{
    std::ifstream file(uevent);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(file, line)) {
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    }
    return "";
}

}  // namespace

std::vector<BlockDevice> block_devices()
{
    std::vector<BlockDevice> found;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(kClassBlock, error)) {
        BlockDevice device;
        device.kernel_name = entry.path().filename();
        // Entries without a readable device number are left out, since the lookups below go by
        // that number.
        if (!parse_device(first_line(entry.path() / "dev"), device.device))
            continue;
        // A size of "2048" becomes 1048576 bytes; an empty line counts as 0.
        device.size =
            std::strtoull(first_line(entry.path() / "size").c_str(), nullptr, 10) * kSysfsSector;
        // A partition's folder lies inside its disk's.
        std::error_code no_number;
        // Only partitions have this file. A whole disk keeps an empty disk name and number 0,
        // which the sort and partitions_of rely on.
        if (std::filesystem::exists(entry.path() / "partition", no_number)) {
            device.number = std::atoi(first_line(entry.path() / "partition").c_str());
            // The links are resolved first, because the parent of the listed path is the class
            // folder and not the disk. If that fails the entry is dropped, or it would pass for a
            // whole disk.
            std::filesystem::path real = std::filesystem::canonical(entry.path(), no_number);
            if (no_number)
                continue;
            device.disk = real.parent_path().filename();
            device.partname = uevent_value(entry.path() / "uevent", "PARTNAME");
            // In 512-byte sectors, as the size.
            const std::string start = first_line(entry.path() / "start");
            // strtoull would turn an empty text into 0, which is a possible start, so anything but
            // digits leaves start unset.
            if (!start.empty() && start.find_first_not_of("0123456789") == std::string::npos)
                device.start = std::strtoull(start.c_str(), nullptr, 10) * kSysfsSector;
        }
        found.push_back(device);
    }
    auto order = [](const BlockDevice &d) {
        // A disk sorts under its own name with number 0, ahead of its partitions. Numbers compare
        // as numbers, so partition 10 follows 9. The tuple holds references into d, so both
        // branches must name its members, not temporaries.
        return std::tie(d.disk.empty() ? d.kernel_name : d.disk, d.number);
    };
    std::sort(found.begin(), found.end(),
              [&](const BlockDevice &a, const BlockDevice &b) { return order(a) < order(b); });
    return found;
}

std::vector<BlockDevice> partitions_of(const std::vector<BlockDevice> &devices, dev_t disk)
{
    std::string name;
    for (const BlockDevice &device : devices) {
        // Only a whole disk matches; the number of a partition leads to an empty result.
        if (device.device == disk && device.disk.empty())
            name = device.kernel_name;
    }
    std::vector<BlockDevice> partitions;
    for (const BlockDevice &device : devices) {
        // Without the test for an empty name, an unknown disk would match every whole disk, whose
        // disk field is empty too.
        if (!name.empty() && device.disk == name)
            partitions.push_back(device);
    }
    return partitions;
}

std::string disk_of(const std::vector<BlockDevice> &devices, dev_t device)
{
    const BlockDevice *found = device_numbered(devices, device);
    return found ? found->disk : "";
}

// The result points into the caller's vector and is good only while that vector is neither changed
// nor destroyed.
const BlockDevice *device_numbered(const std::vector<BlockDevice> &devices, dev_t device)
{
    for (const BlockDevice &entry : devices) {
        if (entry.device == device)
            return &entry;
    }
    return nullptr;
}

}  // namespace varnel::tool
