// SPDX-License-Identifier: Apache-2.0
// The machine's own partitions, where the library cannot find them all by
// name itself: on a kernel that lists no partition names, every one, named
// from PARTNAME or its disk's table; on one that lists more than the
// library reads, those the command names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "devices/block_devices.h"
#include "devices/boot_record.h"
#include "devices/disk_probe.h"
#include "devices/image_mode_records.h"
#include "devices/listing.h"
#include "devices/mount_table.h"
#include "failure.h"
#include "host/device_root.h"
#include "output/in_words.h"
#include "output/terminal_text.h"

namespace varnel::tool {

using image_mode::unlistable;

void ImageMode::plan_machine()
{
    if (for_listing_) {
        machine_devices_ = block_devices();
        mounts_ = mounted_devices();
    }
    std::vector<ListedPartition> whole = parse_whole_listing(read_whole_listing());
    if (whole.empty()) {
        // A kernel that lists no partition names: the machine's partitions
        // from /sys/class/block, named once the root can reach their disks.
        if (machine_devices_.empty())
            machine_devices_ = block_devices();
        for (const BlockDevice &device : machine_devices_) {
            if (device.disk.empty())
                continue;
            Entry entry;
            entry.kind = Entry::Kind::kDeviceNode;
            entry.name = device.partname;
            entry.origin = device.kernel_name;
            entry.size = device.size;
            entry.device = device.device;
            entry.kernel_name = device.kernel_name;
            entry.disk = device.disk;
            entry.number = device.number;
            entry.start = device.start;
            for (const BlockDevice &disk : machine_devices_) {
                if (disk.disk.empty() && disk.kernel_name == device.disk)
                    entry.disk_device = disk.device;
            }
            entries_.push_back(std::move(entry));
        }
        mainline_ = machine_root_ = !entries_.empty();
        if (machine_root_ && mounts_.empty())
            mounts_ = mounted_devices();
        return;
    }

    // A kernel that lists more than the library reads: a root that lists
    // only what the command names, unless the library reads it all.
    size_t held = std::min(parse_listing(read_listing()).size(), kMostPartitions);
    if (whole.size() <= held || for_program_)
        return;
    const std::string wanted = target_.empty() ? kMisc : target_;
    machine_nodes([&](const std::string &name) { return for_listing_ || name == wanted; });
    machine_root_ = !entries_.empty();
    if (machine_root_ && mounts_.empty())
        mounts_ = mounted_devices();
}

void ImageMode::machine_nodes(const std::function<bool(const std::string &)> &named)
{
    std::set<std::string> taken;
    for (const Entry &entry : entries_)
        taken.insert(entry.name);
    for (const ListedPartition &line : parse_whole_listing(read_whole_listing())) {
        if (!named(line.name) || !taken.insert(line.name).second)
            continue;
        Entry entry;
        entry.kind = Entry::Kind::kMachineNode;
        entry.name = line.name;
        entry.origin = line.kernel_name;
        entry.size = line.blocks * 1024;
        entry.kernel_name = line.kernel_name;
        const std::string node = "/dev/block/" + line.kernel_name;
        entry.machine_node.reset(::open(node.c_str(), O_PATH | O_CLOEXEC));
        struct stat st;
        if (entry.machine_node && fstat(entry.machine_node.get(), &st) == 0 && S_ISBLK(st.st_mode))
            entry.device = st.st_rdev;
        entries_.push_back(std::move(entry));
    }
    if (machine_devices_.empty())
        machine_devices_ = block_devices();
    for (Entry &entry : entries_) {
        if (entry.kind != Entry::Kind::kMachineNode)
            continue;
        if (const BlockDevice *device = device_numbered(machine_devices_, entry.device)) {
            entry.disk = device->disk;
            entry.number = device->number;
            entry.start = device->start;
        }
    }
}

void ImageMode::name_from_tables()
{
    // The tables of the disks whose partitions the kernel gives no name,
    // read once each through a node of the root's own.
    std::set<std::string> read;
    for (Entry &entry : entries_) {
        if (!entry.name.empty() || entry.disk.empty() || !read.insert(entry.disk).second)
            continue;
        DiskTable table;
        std::string node = "/dev/block/" + entry.disk;
        if (host::machine_identity().root &&
            (mknod(node.c_str(), S_IFBLK | 0600, entry.disk_device) == 0 || errno == EEXIST)) {
            UniqueFd disk(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
            try {
                if (disk)
                    table = read_disk_table(disk.get(), "disk " + entry.disk);
            } catch (const Failure &) {
                // A disk without a table keeps its partitions' kernel names.
            }
        }
        for (Entry &partition : entries_) {
            if (!partition.name.empty() || partition.disk != entry.disk)
                continue;
            for (const TablePartition &part : table.partitions) {
                if (part.number != partition.number)
                    continue;
                partition.name = part.name;
                partition.type = part.type;
            }
        }
    }
    // A partition that no table names either goes by the kernel's name,
    // which no other shares. A name that two partitions of the machine carry
    // (an internal disk and a stick made from one image) is no name to work
    // by: which disk sorts first says nothing of which the user means, so
    // the tool never picks one by order. The first is listed, the others
    // are kept for the listing to show.
    std::vector<Entry> named;
    for (Entry &entry : entries_) {
        if (entry.name.empty())
            entry.name = entry.kernel_name;
        if (!unlistable(entry.name).empty())
            continue;
        auto first = std::find_if(named.begin(), named.end(),
                                  [&](const Entry &other) { return other.name == entry.name; });
        if (first == named.end()) {
            named.push_back(std::move(entry));
            continue;
        }
        auto same = std::find_if(listed_twice_.begin(), listed_twice_.end(),
                                 [&](const NameTwice &t) { return t.name == entry.name; });
        if (same == listed_twice_.end())
            same =
                listed_twice_.insert(listed_twice_.end(), {entry.name, {first->kernel_name}, {}});
        same->kernel_names.push_back(entry.kernel_name);
        same->others.push_back({entry.kernel_name, entry.disk, entry.size,
                                mount_points_of(mounts_, entry.device), entry.number, entry.start});
    }
    entries_ = std::move(named);
    const std::string wanted = target_.empty() ? kMisc : target_;
    for (const NameTwice &twice : listed_twice_) {
        if (for_listing_ || (!for_program_ && twice.name != wanted))
            continue;
        std::vector<std::string> devices;
        for (const std::string &kernel_name : twice.kernel_names)
            devices.push_back(for_stream(kernel_name, stderr));
        throw Failure(for_stream(twice.name, stderr) + " is on " + in_words(devices, " and on ") +
                      ": name the disk with --disk");
    }
}

}  // namespace varnel::tool
