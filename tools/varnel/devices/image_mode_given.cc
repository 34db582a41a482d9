// SPDX-License-Identifier: Apache-2.0
// The images (--image) and disks (--disk) given: each opened, checked and
// locked, and the partitions they hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/block_devices.h"
#include "devices/boot_record.h"
#include "devices/disk_lock.h"
#include "devices/disk_probe.h"
#include "devices/file_lock.h"
#include "devices/image_mode_records.h"
#include "devices/loop_users.h"
#include "devices/mount_table.h"
#include "failure.h"
#include "host/device_root.h"
#include "logical/format.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

using logical::kSectorSize;

using image_mode::say;
using image_mode::unlistable;

// The listing gives a size in 1 KiB blocks, in at most ten digits.
constexpr uint64_t kMostBlocks = 9999999999ull;

// Two partitions with one name: the library would find only the first.
void say_left_out(const std::string &origin, const std::string &name, const std::string &kept)
{
    say(origin + " is left out: its name " + for_stream(name, stderr) + " is " + kept +
        "'s, listed first");
}

// A disk's partition by the name it is listed under: its table's, or the
// kernel's suffix for it, as in loop0p1, where the table gives none.
std::string listed_name(int number, const std::string &table_name)
{
    if (!table_name.empty())
        return table_name;
    // Appended, not prefixed: GCC 12 takes the prefix's insert for an
    // overlapping copy (-Wrestrict) once this is inlined.
    std::string name = "p";
    name += std::to_string(number);
    return name;
}

std::vector<Overlap> with_listed_names(std::vector<Overlap> overlaps)
{
    for (Overlap &overlap : overlaps) {
        if (overlap.number != 0)
            overlap.name = listed_name(overlap.number, overlap.name);
    }
    return overlaps;
}

}  // namespace

void ImageMode::open_sources(bool write_all)
{
    for (size_t i = 0; i < sources_.size(); i++) {
        if (sources_[i].given.disk && !host::machine_identity().root)
            throw Failure("--disk " + sources_[i].given.path +
                          " needs root: each of the disk's partitions is put on a loop device, "
                          "or a device node, of its own");
    }
    for (size_t i = 0; i < sources_.size(); i++) {
        Source &source = sources_[i];
        const std::string &path = source.given.path;
        const std::string what = (source.given.disk ? "disk " : "image ") + path;
        source.writable =
            write_all || (write_ && !source.given.disk && source.given.name == target_);
        // Not blocking: a FIFO given as an image must fail, not wait.
        source.fd.reset(
            ::open(path.c_str(), (source.writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
        if (!source.fd)
            throw Failure(with_errno("cannot open " + what));
        struct stat st;
        if (fstat(source.fd.get(), &st) != 0)
            throw Failure(with_errno("cannot read " + what));
        source.device = S_ISBLK(st.st_mode);
        source.rdev = st.st_rdev;
        source.reach = reach_of(source.fd.get(), what);
        // Two names of one file (or a loop device over it) would be two
        // partitions over the same bytes, each written under the other.
        std::vector<Reach> before;
        for (size_t j = 0; j < i; j++)
            before.push_back(sources_[j].reach);
        refuse_same_place(source.reach, before,
                          "one file is given as one image or disk only; nothing was written");
        if (source.given.disk) {
            if (!S_ISREG(st.st_mode) && !source.device)
                throw Failure(what + " is neither a disk image file nor a disk's block device");
            add_disk(i);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            throw Failure(what + " is not a regular file");
        source.size = static_cast<uint64_t>(st.st_size);
        if (source.size == 0)
            throw Failure(what + " is empty");
        if (source.size % 1024 != 0)
            throw Failure(what + " is " + std::to_string(source.size) +
                          " bytes, not a whole number of 1 KiB blocks");
        if (source.size / 1024 > kMostBlocks)
            throw Failure(what + " is larger than the partition listing can tell");
        for (const Entry &other : entries_) {
            if (other.name == source.given.name)
                throw Failure("the name " + for_stream(other.name, stderr) + " is both " + what +
                              "'s and " + other.origin + "'s");
        }
        Entry entry;
        entry.kind = Entry::Kind::kImageFile;
        entry.name = source.given.name;
        entry.origin = what;
        entry.source = i;
        entry.size = source.size;
        entries_.push_back(std::move(entry));
    }
}

void ImageMode::hold_sources(bool lock_all)
{
    // A logical partition is held as the image or disk that holds super.
    const LogicalPartition *logical = logical_target();
    const Entry *super = logical ? find(kSuper) : nullptr;
    for (size_t i = 0; i < sources_.size(); i++) {
        Source &source = sources_[i];
        const std::string what = (source.given.disk ? "disk " : "image ") + source.given.path;
        bool holds_target = super && super->source == i;
        for (const Entry &entry : entries_)
            holds_target |= entry.source == i && entry.kind != Entry::Kind::kMachineNode &&
                            entry.kind != Entry::Kind::kLogical && !target_.empty() &&
                            entry.name == target_;
        if (write_ && holds_target && !source.writable) {
            // Opened again for writing, and checked to be the same file.
            struct stat before, after;
            UniqueFd again(::open(source.given.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            if (!again || fstat(again.get(), &after) != 0 || fstat(source.fd.get(), &before) != 0)
                throw Failure(with_errno("cannot open " + what + " for writing"));
            if (before.st_dev != after.st_dev || before.st_ino != after.st_ino)
                throw Failure(what + " was replaced while it was read");
            source.fd = std::move(again);
            source.writable = true;
        }
        // Not waiting unless asked: a second run must be refused, not write
        // once the first has gone. A command that only reads shares the
        // image or disk it reads, so that no write runs under it.
        const bool owns = lock_all || (lock_ && holds_target);
        bool reads = super && super->source == i;
        const std::string &read_name = target_.empty() ? std::string(kMisc) : target_;
        for (const Entry &entry : entries_)
            reads |= entry.source == i && entry.kind != Entry::Kind::kMachineNode &&
                     entry.kind != Entry::Kind::kLogical && entry.name == read_name;
        if (owns || (reads && !for_listing_)) {
            locks_.lock(source.fd.get(), what, owns, wait_);
            lock_under(source.reach, what, owns, wait_, &locks_);
        }
        // A file under a loop device that someone uses is used by them,
        // whatever loop device over it the disk given is: the whole file
        // for a program, else the target's stretch of it, or each of its
        // extents of super.
        if (!owns)
            continue;
        std::vector<std::pair<uint64_t, uint64_t>> stretches;
        for (const Entry &entry : entries_) {
            if (!lock_all && entry.source == i && entry.name == target_ &&
                entry.kind == Entry::Kind::kStretch)
                stretches.push_back({entry.offset, entry.size});
        }
        if (!lock_all && logical && logical_->source == i) {
            for (const logical::Extent &extent : logical->extents) {
                if (extent.kind == logical::ExtentKind::kLinear)
                    stretches.push_back({logical_->offset + extent.physical_sector * kSectorSize,
                                         extent.num_sectors * kSectorSize});
            }
        }
        if (stretches.empty())
            stretches.push_back({0, UINT64_MAX});
        for (const auto &[offset, length] : stretches)
            refuse_live_loops(source.reach, offset, length, what);
    }
}

void ImageMode::add_disk(size_t index)
{
    Source &source = sources_[index];
    const std::string what = "disk " + source.given.path;
    if (source.device) {
        off_t end = lseek(source.fd.get(), 0, SEEK_END);
        source.size = end > 0 ? static_cast<uint64_t>(end) : 0;
    } else {
        struct stat st;
        fstat(source.fd.get(), &st);
        source.size = static_cast<uint64_t>(st.st_size);
    }
    DiskTable table = read_disk_table(source.fd.get(), what);

    // A disk device whose partitions the kernel has: those, at their own
    // nodes; otherwise (a loop device attached without partition scanning)
    // each on a loop device over its stretch, as for an image file.
    std::vector<BlockDevice> kernel;
    if (source.device) {
        machine_devices_ = block_devices();
        kernel = partitions_of(machine_devices_, source.rdev);
        mounts_ = mounted_devices();
    }
    auto add = [&](Entry entry, const std::string &table_name) {
        entry.name = listed_name(entry.number, table_name);
        entry.origin = "partition " + std::to_string(entry.number) + " of " + what;
        entry.disk = source.given.path;
        entry.source = index;
        std::string why = unlistable(entry.name);
        if (!why.empty()) {
            say(entry.origin + " is left out: its name '" + for_stream(entry.name, stderr) +
                "' cannot be listed, as " + why);
            return;
        }
        for (const Entry &other : entries_) {
            if (other.name != entry.name)
                continue;
            if (other.kind == Entry::Kind::kImageFile)
                throw Failure("the name " + for_stream(other.name, stderr) + " is both " +
                              other.origin + "'s and " + entry.origin + "'s");
            say_left_out(entry.origin, entry.name, other.origin);
            return;
        }
        entries_.push_back(std::move(entry));
    };
    if (!kernel.empty()) {
        for (const BlockDevice &device : kernel) {
            Entry entry;
            entry.kind = Entry::Kind::kDeviceNode;
            entry.number = device.number;
            entry.size = device.size;
            entry.device = device.device;
            entry.kernel_name = device.kernel_name;
            entry.overlaps.emplace();
            entry.start = device.start;
            std::string name = device.partname;
            for (const TablePartition &part : table.partitions) {
                if (part.number != device.number)
                    continue;
                if (name.empty())
                    name = part.name;
                // The kernel reads the same table, and lays its partitions
                // over one another as it does.
                entry.overlaps = with_listed_names(part.overlaps);
                entry.type = part.type;
                if (!entry.start)
                    entry.start = part.offset;
            }
            add(std::move(entry), name);
        }
        return;
    }
    for (const TablePartition &part : table.partitions) {
        if (part.size == 0 || part.offset > source.size || part.size > source.size - part.offset)
            throw Failure("partition " + std::to_string(part.number) + " of " + what +
                          " lies beyond the disk's end: the table and the disk disagree");
        Entry entry;
        entry.kind = Entry::Kind::kStretch;
        entry.number = part.number;
        entry.offset = part.offset;
        entry.start = part.offset;
        entry.size = part.size;
        entry.type = part.type;
        entry.overlaps = with_listed_names(part.overlaps);
        add(std::move(entry), part.name);
    }
}

}  // namespace varnel::tool
