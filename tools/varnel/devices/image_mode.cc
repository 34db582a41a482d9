// SPDX-License-Identifier: Apache-2.0
#include "devices/image_mode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "devices/boot_record.h"
#include "devices/disk_lock.h"
#include "devices/image_mode_records.h"
#include "devices/mount_table.h"
#include "failure.h"
#include "output/in_words.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace image_mode {
namespace {

// The listing's name runs from a tab to an apostrophe or the line's end.
constexpr size_t kLongestName = 63;

}  // namespace

// Gives the reason a name cannot stand in the listing, worded to follow the name in a message, or
// "" when it can. Length is counted in bytes, not characters: 63 pass, 64 do not.
std::string unlistable(const std::string &name)
{
    if (name.empty())
        return "it is empty";
    if (name.find_first_of("\t\n'") != std::string::npos || name[0] == ' ')
        return "it holds a tab, a line end or an apostrophe, or begins with a space";
    if (name.size() > kLongestName)
        return "it is longer than " + std::to_string(kLongestName) + " bytes";
    return "";
}

void say(const std::string &line) { std::fprintf(stderr, "varnel: %s\n", line.c_str()); }

}  // namespace image_mode

namespace {

// Both branches throw, so callers need no return after it. `disks` only picks the wording: images
// alone, or partitions on images and disks.
[[noreturn]] void no_partition_named(const std::string &name, const std::string &names, bool disks)
{
    const std::string listed = for_stream(names, stderr);
    if (!disks)
        throw Failure("no image named " + name + " (the images are " + listed + ")");
    throw Failure("no partition named " + name +
                  " on the images and disks given (their "
                  "partitions are " +
                  listed + ")");
}

// Writing a partition that the table lays over other partitions, or over
// the table's own sectors, writes those too; no check of the partition's
// own (mounted, in use) tells anything of theirs, so nothing lets it pass.
[[noreturn]] void refuse_overlapping(const std::string &name, int number, const std::string &disk,
                                     const std::vector<Overlap> &overlaps, bool program)
{
    std::vector<std::string> shared, others;
    // Each overlap is worded twice: in `shared` with its place, in `others` by name alone for what
    // would be written. Number 3, "misc", bytes 1048576 to 2097151 gives "partition 3 (misc),
    // bytes 1048576 to 2097151" and "misc"; number 0 is a part of the table and gives "the primary
    // GPT entries", with no partition number.
    for (const Overlap &overlap : overlaps) {
        const std::string other = for_stream(overlap.name, stderr);
        others.push_back(overlap.number != 0 ? other : "the " + other);
        shared.push_back((overlap.number != 0
                              ? "partition " + std::to_string(overlap.number) + " (" + other + ")"
                              : "the " + other) +
                         ", bytes " + std::to_string(overlap.first) + " to " +
                         std::to_string(overlap.last));
    }
    const std::string partition = for_stream(name, stderr);
    const std::string written = in_words(others, " and ");
    throw Failure("partition " + std::to_string(number) + " (" + partition + ") of disk " + disk +
                  " overlaps " + in_words(shared, ", and ") +
                  ": the table contradicts itself, and " +
                  (program ? "a program given every partition to write could write " + written +
                                 " through " + partition
                           : "writing " + partition + " would write " + written) +
                  " (no --force lets it: mend the table first)");
}

}  // namespace

// Opens nothing yet: each source starts with an empty descriptor, and the open methods do the
// rest. logical_ is made at once because entry() and size() read its partitions without a null
// check.
ImageMode::ImageMode(const std::vector<Image> &given, bool wait) : wait_(wait)
{
    for (const Image &image : given)
        sources_.push_back({image, UniqueFd(), 0, false, 0, false, {}});
    logical_ = std::make_unique<Logical>();
}

ImageMode::~ImageMode() = default;

// The first entry of the name wins; null when there is none. The pointer leads into entries_, so
// it must not be kept across a change to that list.
const ImageMode::Entry *ImageMode::find(const std::string &name) const
{
    for (const Entry &entry : entries_) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// As find(), but a missing name throws. The list of names for the message, physical ones first and
// then logical, is put together only on that path.
const ImageMode::Entry &ImageMode::entry(const std::string &name) const
{
    if (const Entry *found = find(name))
        return *found;
    std::string names;
    for (const std::string &physical : physical_names())
        names += (names.empty() ? "" : ", ") + physical;
    for (const LogicalPartition &partition : logical_->known.partitions)
        names += (names.empty() ? "" : ", ") + partition.name;
    no_partition_named(name, names, true);
}

void ImageMode::open(const std::string &target, bool write, bool lock)
{
    target_ = target;
    write_ = write;
    lock_ = lock;
    if (!active()) {
        plan_machine();
        if (!mainline_)
            add_logical();
        return;
    }
    bool disks = std::any_of(sources_.begin(), sources_.end(),
                             [](const Source &source) { return source.given.disk; });
    // Without disks the names are known before any file is opened, but for
    // the logical partitions an image of super holds.
    if (!disks && !target.empty()) {
        std::string names;
        bool found = false;
        for (const Source &source : sources_) {
            names += (names.empty() ? "" : ", ") + source.given.name;
            // An image of super keeps any target possible at this point. With images boot and
            // misc, the target "vendor" is refused here, before a file is opened; with super among
            // them it goes on, and entry() below decides once the logical partitions are read.
            found |= source.given.name == target || source.given.name == kSuper;
        }
        if (!found)
            no_partition_named(target, names, false);
    }
    // The order matters: the sources must be open before the logical partitions can be read from
    // them, and locks are taken last. The overlap check follows, as it needs the entries.
    open_sources(false);
    add_logical();
    hold_sources(false);
    // Without a target there is no single partition to check, so overlaps go unmentioned here.
    if (target.empty())
        return;
    // A logical partition is written inside super, and with it whatever
    // the table lays over super.
    const Entry &found = entry(logical_target() ? std::string(kSuper) : target);
    // Only writing is refused; a partition that overlaps others can still be read.
    if (write && found.overlaps && !found.overlaps->empty())
        refuse_overlapping(found.name, found.number, found.disk, *found.overlaps, false);
}

// Prepares all partitions for a program instead of one target, so writing and locking are on from
// the start. Unlike open(), it checks the overlaps of each entry, and one that overlaps stops the
// run even if the program would never have touched it.
void ImageMode::open_for_program()
{
    for_program_ = true;
    write_ = true;
    lock_ = true;
    if (!active()) {
        plan_machine();
        if (!mainline_)
            add_logical();
        return;
    }
    open_sources(true);
    add_logical();
    hold_sources(true);
    // The logical partitions were read before anything was locked.
    confirm_logical();
    // The program may write any partition it is given.
    for (const Entry &entry : entries_) {
        if (entry.overlaps && !entry.overlaps->empty())
            refuse_overlapping(entry.name, entry.number, entry.disk, *entry.overlaps, true);
    }
}

// Refuses no overlap, so that a table which contradicts itself can still be listed; place_of()
// hands the overlaps on with each partition.
void ImageMode::open_for_listing()
{
    for_listing_ = true;
    if (!active()) {
        plan_machine();
        if (!mainline_)
            add_logical();
        return;
    }
    open_sources(false);
    add_logical();
    hold_sources(false);
}

void ImageMode::leave(const std::string &mount_point)
{
    // An empty string means success; anything else is the reason it failed.
    std::string why = root_.leave({mount_point});
    if (!why.empty())
        throw Failure("cannot go back to the machine's files: " + why);
}

// Logical partitions are looked up first, so their size is the one their own record gives, and a
// logical name wins over an entry of the same name. An unknown name throws from entry().
uint64_t ImageMode::size(const std::string &name) const
{
    for (const LogicalPartition &partition : logical_->known.partitions) {
        if (partition.name == name)
            return partition.size;
    }
    return entry(name).size;
}

// The caller must keep what is returned for as long as it works on the partition, since dropping
// it releases the locks. When active() holds, the set comes back empty: the sources were dealt
// with by hold_sources() at opening.
HeldLocks ImageMode::own(const std::string &kernel_name, const std::string &name,
                         bool exclusive) const
{
    HeldLocks locks;
    if (!active())
        locks = lock_disk_of(kernel_name, "partition " + name, exclusive, wait_);
    // Comes after the locking on purpose: the logical partitions were read earlier, and only under
    // the lock does a check of them stay true.
    confirm_logical();
    return locks;
}

std::vector<Reach> ImageMode::reached() const
{
    std::vector<Reach> reaches;
    for (const Source &source : sources_)
        reaches.push_back(source.reach);
    return reaches;
}

// The descriptor stays this object's, so the caller must not close it. The cases go from special
// to general: several extents give -1, a stretch or logical partition with a loop device gives
// that device's, an image file gives the source's own, and what remains uses target_node_.
int ImageMode::target_descriptor() const
{
    // A partition of pieces has a descriptor for each (pieces()).
    if (const LogicalPartition *logical = logical_target(); logical && logical->extents.size() > 1)
        return -1;
    const Entry &target = entry(target_);
    if (target.loop &&
        (target.kind == Entry::Kind::kStretch || target.kind == Entry::Kind::kLogical))
        return target.loop->descriptor();
    if (target.kind == Entry::Kind::kImageFile)
        return sources_[target.source].fd.get();
    return target_node_.get();
}

const std::vector<ImageMode::NameTwice> &ImageMode::listed_twice() const { return listed_twice_; }

// Describes where a listed device lies. Without a private root the answer comes from the machine's
// block devices, otherwise from entries_. A device that matches no entry there gives an empty
// Place, not an error.
ImageMode::Place ImageMode::place_of(const std::string &device) const
{
    Place place;
    if (!private_root()) {
        // The machine's own listing: its node is the machine's.
        place.kernel_name = device;
        place.device = device;
        struct stat st;
        // A node that is missing or is no block device keeps just its names; disk, number, start
        // and mount points stay at their defaults. The lookups go by device number (st_rdev), not
        // by name.
        if (stat(("/dev/block/" + device).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            if (const BlockDevice *found = device_numbered(machine_devices_, st.st_rdev)) {
                place.disk = found->disk;
                place.number = found->number;
                place.start = found->start;
            }
            place.mount_points = mount_points_of(mounts_, st.st_rdev);
        }
        return place;
    }
    for (const Entry &entry : entries_) {
        if (entry.node != device)
            continue;
        // The tool's own nodes go with it: no name to reach the partition
        // by afterwards.
        const bool own_node = entry.kind == Entry::Kind::kStretch ||
                              entry.kind == Entry::Kind::kImageFile ||
                              entry.kind == Entry::Kind::kLogical;
        place.kernel_name = own_node ? "" : entry.node;
        place.device = own_node ? "" : entry.node;
        place.disk = entry.disk;
        place.overlaps = entry.overlaps;
        place.number = entry.number;
        place.start = entry.start;
        place.type = entry.type;
        // A device number of 0 means the entry has none, so there is nothing to look for in the
        // mount table.
        if (entry.device != 0)
            place.mount_points = mount_points_of(mounts_, entry.device);
    }
    return place;
}

}  // namespace varnel::tool
