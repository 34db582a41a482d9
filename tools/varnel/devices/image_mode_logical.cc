// SPDX-License-Identifier: Apache-2.0
// The logical partitions as a source of partitions beside the images, the
// disks and the machine's own: once super is read (image_mode_super.cc),
// the names a command cannot tell apart refused, and the command's target
// (for a program, each partition of one extent) given to the root as loop
// devices over its extents, with the checks a write into super needs.
// Damaged metadata keeps only the logical partitions out of reach: the
// physical ones are as before.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "devices/boot_record.h"
#include "devices/image_mode_records.h"
#include "devices/listing.h"
#include "devices/loop_users.h"
#include "devices/mount_table.h"
#include "devices/reach.h"
#include "devices/safety.h"
#include "devices/sys_block.h"
#include "failure.h"
#include "host/device_root.h"
#include "output/in_words.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

using image_mode::say;
using image_mode::unlistable;
using logical::kSectorSize;

std::string shown(const std::string &text) { return for_stream(text, stderr); }

// "logical partition system_a in super"
std::string logical_origin(const std::string &name)
{
    return "logical partition " + shown(name) + " in super";
}

bool holds_zeros(const ImageMode::LogicalPartition &partition)
{
    return std::any_of(
        partition.extents.begin(), partition.extents.end(),
        [](const logical::Extent &e) { return e.kind == logical::ExtentKind::kZero; });
}

}  // namespace

std::optional<std::vector<ImageMode::Piece>> ImageMode::pieces(const std::string &name) const
{
    std::vector<Piece> found;
    for (const Entry &entry : entries_) {
        if (entry.kind == Entry::Kind::kLogical && entry.piece_of == name)
            found.push_back(
                {entry.name, entry.size, entry.zeros, entry.loop ? entry.loop->descriptor() : -1});
    }
    if (found.empty())
        return std::nullopt;
    return found;
}

void ImageMode::add_logical()
{
    LogicalPartitions &known = logical_->known;
    // A command on misc alone names no logical partition, and one on super
    // itself works on it whatever its metadata holds: that is how metadata
    // is mended, even where a partition in it took super's name.
    if (!for_listing_ && !for_program_ &&
        (target_.empty() || target_ == kMisc || target_ == kSuper))
        return;
    const std::set<std::string> physical = [&] {
        std::vector<std::string> names = physical_names();
        return std::set<std::string>(names.begin(), names.end());
    }();
    auto is_physical = [&](const std::string &name) { return physical.count(name) != 0; };
    std::optional<Bytes> super;
    try {
        super = physical_bytes(kSuper, false);
        if (super) {
            std::string slot_unread;
            const uint32_t slot = metadata_slot(&slot_unread);
            known = read_logical(super->fd, super->offset, super->size, slot, slot_unread);
        }
    } catch (const Failure &failure) {
        known = LogicalPartitions();
        known.trouble = failure.what();
        known.trouble_status = failure.status();
    }

    // A name given twice, by a physical partition and a logical one or by
    // two logical ones, is no name to work by: nothing tells which is
    // meant.
    std::map<std::string, size_t> holders;
    for (const std::string &name : physical)
        holders[name]++;
    for (const LogicalPartition &partition : known.partitions)
        holders[partition.name]++;
    for (const LogicalPartition &partition : known.partitions) {
        if (holders[partition.name] > 1 && std::find(known.ambiguous.begin(), known.ambiguous.end(),
                                                     partition.name) == known.ambiguous.end())
            known.ambiguous.push_back(partition.name);
    }
    auto refuse_ambiguous = [&](const std::string &name, const std::string &why) {
        std::string both = "two logical partitions in super";
        if (is_physical(name)) {
            const Entry *entry = find(name);
            both = (active() ? entry->origin : "a partition of the machine's") + " and " +
                   logical_origin(name);
        }
        throw Failure(shown(name) + " names both " + both + ": " + why);
    };
    if (for_listing_)
        return;
    for (const std::string &note : known.notes) {
        if (for_program_ || logical_target())
            say("super: " + note);
    }
    if (for_program_) {
        if (!known.ambiguous.empty())
            refuse_ambiguous(known.ambiguous.front(),
                             "a program given every partition could not tell them apart");
        if (!known.trouble.empty())
            say("the logical partitions in super are left out: " + known.trouble);
        if (known.partitions.empty())
            return;
        // Every partition of the machine's beside them, in a root of the
        // tool's own.
        if (!active() && !mainline_)
            machine_nodes([](const std::string &) { return true; });
    }
    const LogicalPartition *target = logical_target();
    if (!for_program_) {
        if (target && holders[target_] > 1)
            refuse_ambiguous(target_, "varnel does not guess which is meant");
        if (!target) {
            // Not a physical partition's name: perhaps a logical one's.
            if (!is_physical(target_) && !known.trouble.empty())
                throw Failure("no partition named " + shown(target_) +
                                  " among the physical partitions, and the logical partitions "
                                  "in super are not known: " +
                                  known.trouble,
                              write_ ? kExitFailure : known.trouble_status);
            return;
        }
    }
    // The machine's super, open for writing where its partitions are
    // written (an image's or a disk's descriptor is opened so with it).
    if (write_ && super->owned)
        super = physical_bytes(kSuper, true);
    if (write_ && target)
        check_super_for_writing(*super);
    list_logical(*super);
    if (!active() && !entries_.empty()) {
        machine_root_ = true;
        if (mounts_.empty())
            mounts_ = mounted_devices();
    }
}

void ImageMode::check_super_for_writing(const Bytes &super) const
{
    const LogicalPartition &target = *logical_target();
    const std::string what = "super, which holds " + shown(target.name) + ",";
    // Mounted, the running system's, swap, or held by the kernel (as
    // device-mapper holds it where the running system maps its logical
    // partitions): no --force lets a write into it pass.
    if (super.device != 0)
        check_safe_to_write_device(what, super.node, super.device, {});
    // A loop device over the extents, another's mount of the partition.
    if (super.source == SIZE_MAX) {
        const Reach reach = reach_of(super.fd, "super");
        for (const logical::Extent &extent : target.extents) {
            if (extent.kind == logical::ExtentKind::kLinear)
                refuse_live_loops(reach, super.offset + extent.physical_sector * kSectorSize,
                                  extent.num_sectors * kSectorSize, "super");
        }
    }
}

void ImageMode::list_logical(Bytes &super)
{
    const LogicalPartitions &known = logical_->known;
    logical_->source = super.source;
    logical_->offset = super.offset;
    logical_->size = super.size;
    logical_->node = std::move(super.owned);

    std::set<std::string> taken;
    for (const std::string &name : physical_names())
        taken.insert(name);
    for (const LogicalPartition &partition : known.partitions)
        taken.insert(partition.name);
    uint64_t most_zeros = 0;
    auto add = [&](const LogicalPartition &partition) {
        const size_t count = partition.extents.size();
        std::string base = partition.name + "#";
        auto clear = [&] {
            for (size_t i = 1; i <= count; i++) {
                if (taken.count(base + std::to_string(i)))
                    return false;
            }
            return true;
        };
        while (count > 1 && !clear())
            base += "#";
        for (size_t i = 0; i < count; i++) {
            const logical::Extent &extent = partition.extents[i];
            Entry entry;
            entry.kind = Entry::Kind::kLogical;
            entry.name = count == 1 ? partition.name : base + std::to_string(i + 1);
            entry.piece_of = partition.name;
            entry.origin = logical_origin(partition.name);
            if (count > 1)
                entry.origin +=
                    " (extent " + std::to_string(i + 1) + " of " + std::to_string(count) + ")";
            entry.source = SIZE_MAX;
            entry.size = extent.num_sectors * kSectorSize;
            entry.zeros = extent.kind == logical::ExtentKind::kZero;
            entry.offset = entry.zeros ? 0 : super.offset + extent.physical_sector * kSectorSize;
            most_zeros = entry.zeros ? std::max(most_zeros, entry.size) : most_zeros;
            taken.insert(entry.name);
            entries_.push_back(std::move(entry));
        }
    };

    const bool root = host::machine_identity().root;
    if (for_program_) {
        std::vector<std::string> apart;
        for (const LogicalPartition &partition : known.partitions) {
            if (partition.extents.size() == 1 && unlistable(partition.name).empty() && root)
                add(partition);
            else
                apart.push_back(shown(partition.name));
        }
        if (!apart.empty())
            say((apart.size() == 1 ? "the logical partition " : "the logical partitions ") +
                in_words(apart, " and ") + (apart.size() == 1 ? " is" : " are") +
                " left out: a program is given each partition as one block device, which "
                "takes root (a loop device over its extent of super), a name the listing can "
                "hold, and one extent (several make one device only through device-mapper)");
    } else {
        const LogicalPartition &target = *logical_target();
        const std::string name = shown(target.name);
        if (!root)
            throw Failure("reaching " + name + ", a logical partition in super, needs root: " +
                          "each of its extents is put on a loop device of its own");
        if (std::string why = unlistable(target.name); !why.empty())
            throw Failure(logical_origin(target.name) + " cannot be listed for the library, as " +
                          why);
        if (target.extents.empty())
            throw Failure(name + " is a logical partition of no extents in super: it holds no "
                                 "bytes until it is given a size");
        if (target.extents.size() > kMostPartitions)
            throw Failure(name + " is a logical partition of " +
                          std::to_string(target.extents.size()) +
                          " extents in super: more pieces than the library lists (" +
                          std::to_string(kMostPartitions) + ")");
        add(target);
    }
    if (most_zeros == 0)
        return;
    // Zeros of the tool's own, which hold nothing until written, and the
    // loop devices over them are read-only.
    logical_->zeros.reset(memfd_create("varnel-zero-extent", MFD_CLOEXEC));
    if (!logical_->zeros || ftruncate(logical_->zeros.get(), static_cast<off_t>(most_zeros)) != 0)
        throw Failure(with_errno("cannot make the zeros of a zero extent"));
}

void ImageMode::refuse_as_one_device(const std::string &doing) const
{
    const LogicalPartition *target = logical_target();
    if (!target)
        return;
    const std::string name = shown(target->name);
    if (target->extents.size() > 1) {
        const int dev = machine_dev_folder();
        const bool mapper = dev >= 0 && faccessat(dev, "mapper/control", F_OK, 0) == 0;
        throw Failure(doing + " " + name + " needs it as one block device, and it is a logical " +
                      "partition of " + std::to_string(target->extents.size()) +
                      " extents in super: only device-mapper makes one device of several, " +
                      (mapper ? "and varnel maps no logical partitions with it"
                              : "and this kernel has none"));
    }
    if (write_ && holds_zeros(*target))
        throw Failure(doing + " " + name + " writes it, and it is a zero extent in super's " +
                      "metadata, which reads as zeros and holds no byte written");
}

}  // namespace varnel::tool
