// SPDX-License-Identifier: Apache-2.0
// Super among the physical partitions, once they are known (an image given
// as super, a disk's partition, the machine's own), read through a
// descriptor of its own: its metadata checked whole, the copy of the slot
// running taken, and the logical partitions named as commands name them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "devices/boot_record.h"
#include "devices/image_mode_records.h"
#include "devices/listing.h"
#include "devices/slot_metadata.h"
#include "devices/sys_block.h"
#include "failure.h"
#include "logical/super_reader.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

std::string shown(const std::string &text) { return for_stream(text, stderr); }

// A node open here (O_PATH too) opened anew as `flags` ask: a block
// device's node opens the device again, whatever root the process is in.
UniqueFd reopen(int fd, int flags)
{
    return UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC));
}

// A name that already ends in one of the metadata's slot suffixes.
bool has_slot_suffix(const std::string &name, uint32_t slot_count)
{
    for (uint32_t slot = 0; slot < slot_count; slot++) {
        const std::string suffix = logical::slot_suffix(slot);
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> ImageMode::physical_names() const
{
    std::vector<std::string> names;
    if (active() || mainline_) {
        for (const Entry &entry : entries_) {
            if (entry.kind != Entry::Kind::kLogical)
                names.push_back(entry.name);
        }
        return names;
    }
    for (const ListedPartition &line : parse_whole_listing(read_whole_listing()))
        names.push_back(line.name);
    return names;
}

std::optional<ImageMode::Bytes> ImageMode::physical_bytes(const std::string &name, bool write) const
{
    const int flags = write ? O_RDWR : O_RDONLY;
    Bytes bytes;
    const Entry *entry = find(name);
    if (entry && entry->kind == Entry::Kind::kLogical)
        entry = nullptr;
    if (entry && (entry->kind == Entry::Kind::kImageFile || entry->kind == Entry::Kind::kStretch)) {
        bytes.fd = sources_[entry->source].fd.get();
        bytes.source = entry->source;
        bytes.offset = entry->kind == Entry::Kind::kStretch ? entry->offset : 0;
        bytes.size = entry->size;
        return bytes;
    }
    if (entry && entry->kind == Entry::Kind::kDeviceNode) {
        // The kernel's own partition, by its numbers in the machine's /dev.
        UniqueFd node = open_machine_node(entry->device, &bytes.node);
        if (!node)
            throw Failure("cannot open " + shown(name) + " (" + entry->origin +
                          "): there is no node of its numbers in /dev");
        bytes.owned = write ? reopen(node.get(), flags) : std::move(node);
    } else if (entry && entry->kind == Entry::Kind::kMachineNode) {
        bytes.node = "/dev/block/" + entry->kernel_name;
        bytes.owned = reopen(entry->machine_node.get(), flags);
    } else if (!entry && !active() && !mainline_) {
        // The machine's own listing, whose first line of the name the
        // library takes.
        for (const ListedPartition &line : parse_whole_listing(read_whole_listing())) {
            if (line.name != name)
                continue;
            bytes.node = "/dev/block/" + line.kernel_name;
            bytes.owned.reset(::open(bytes.node.c_str(), flags | O_CLOEXEC));
            break;
        }
        if (bytes.node.empty())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!bytes.owned)
        throw Failure(with_errno("cannot open " + shown(name) + " (" + bytes.node + ")" +
                                 (write ? " for writing" : "")));
    bytes.fd = bytes.owned.get();
    struct stat st;
    if (fstat(bytes.fd, &st) != 0)
        throw Failure(with_errno("cannot read " + shown(name) + " (" + bytes.node + ")"));
    if (S_ISBLK(st.st_mode)) {
        bytes.device = st.st_rdev;
        const off_t end = lseek(bytes.fd, 0, SEEK_END);
        bytes.size = end > 0 ? static_cast<uint64_t>(end) : 0;
    } else {
        bytes.size = static_cast<uint64_t>(st.st_size);
    }
    return bytes;
}

uint32_t ImageMode::metadata_slot(std::string *unread) const
{
    // Without sound A/B metadata there is one slot to read: the first.
    try {
        std::optional<Bytes> misc = physical_bytes(kMisc, false);
        if (!misc || misc->size < kSlotMetadataOffset + kSlotMetadataSize)
            return 0;
        std::string bytes(kSlotMetadataSize, '\0');
        logical::DescriptorBytes(misc->fd, misc->offset, misc->size, kMisc)
            .read(kSlotMetadataOffset, bytes.data(), bytes.size());
        const SlotMetadata metadata = read_slot_metadata(bytes);
        return metadata.valid() ? current_slot(metadata).value_or(0) : 0;
    } catch (const Failure &failure) {
        *unread = failure.what();
        return 0;
    }
}

ImageMode::LogicalPartitions ImageMode::read_logical(int fd, uint64_t offset, uint64_t size,
                                                     uint32_t slot,
                                                     const std::string &slot_unread) const
{
    using logical::CopyKind;
    LogicalPartitions known;
    const logical::DescriptorBytes bytes(fd, offset, size, kSuper);
    const logical::SuperCheck check = logical::check_super(bytes, kSuper);
    // A fresh device's super, all zeros, holds none.
    if (check.no_metadata())
        return known;
    // Without a sound geometry, the reader says why of both copies.
    if (!check.geometry_used)
        logical::super_of(check);
    const bool backup_geometry = *check.geometry_used == CopyKind::kBackup;
    const logical::Geometry &geometry = check.geometry[backup_geometry ? 1 : 0].geometry;
    // Another slot's metadata may give a partition's name the sectors the
    // running slot's gives another: a slot guessed is no slot to write by.
    if (!slot_unread.empty() && geometry.metadata_slot_count > 1)
        throw Failure(
            "super: its metadata has " + std::to_string(geometry.metadata_slot_count) +
                " slots, and misc, which tells the one that runs, cannot be read: " + slot_unread,
            kExitTrouble);
    if (slot >= geometry.metadata_slot_count) {
        // Metadata of one slot serves whichever slot boots.
        if (geometry.metadata_slot_count != 1)
            throw Failure("super: misc's A/B slot metadata runs slot " + slot_letter(slot) +
                              ", and super's metadata has " +
                              std::to_string(geometry.metadata_slot_count) + " slots",
                          kExitTrouble);
        slot = 0;
    }
    if (backup_geometry)
        known.notes.push_back(logical::geometry_copy_name(CopyKind::kPrimary) + ": " +
                              check.geometry[0].problem + "; the backup is used");
    // Only the slot read counts: another slot's damage is the business of
    // an update of that slot (and of `super check`).
    const logical::MetadataCopy(&copies)[2] = check.slots[slot].copies;
    const std::string primary =
        logical::metadata_copy_name(slot, CopyKind::kPrimary) + ": " + copies[0].problem;
    if (!copies[0].sound() && !copies[1].sound())
        throw Failure(std::string(kSuper) + ": " + primary + "; " +
                          logical::metadata_copy_name(slot, CopyKind::kBackup) + ": " +
                          copies[1].problem,
                      kExitTrouble);
    if (!copies[0].sound())
        known.notes.push_back(primary + "; its backup is used");
    const logical::Metadata &metadata = copies[copies[0].sound() ? 0 : 1].metadata;
    known.slot = slot;
    for (const logical::Partition &partition : metadata.partitions) {
        LogicalPartition found;
        found.name = partition.name;
        if (partition.has(logical::kSlotSuffixed) &&
            !has_slot_suffix(found.name, geometry.metadata_slot_count))
            found.name += logical::slot_suffix(slot);
        found.group = metadata.groups[partition.group_index].name;
        found.attributes = partition.attributes;
        found.size = partition.size();
        found.extents = partition.extents;
        known.partitions.push_back(std::move(found));
    }
    return known;
}

const ImageMode::LogicalPartitions &ImageMode::logical() const { return logical_->known; }

const ImageMode::LogicalPartition *ImageMode::logical_target() const
{
    if (target_.empty())
        return nullptr;
    for (const LogicalPartition &partition : logical_->known.partitions) {
        if (partition.name == target_)
            return &partition;
    }
    return nullptr;
}

void ImageMode::confirm_logical() const
{
    // The partitions given loop devices, each once.
    std::vector<const LogicalPartition *> given;
    for (const LogicalPartition &partition : logical_->known.partitions) {
        const bool listed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry &e) {
            return e.kind == Entry::Kind::kLogical && e.piece_of == partition.name;
        });
        if (listed)
            given.push_back(&partition);
    }
    if (given.empty())
        return;
    const int fd =
        logical_->source != SIZE_MAX ? sources_[logical_->source].fd.get() : logical_->node.get();
    const LogicalPartitions now =
        read_logical(fd, logical_->offset, logical_->size, logical_->known.slot);
    for (const LogicalPartition *partition : given) {
        const auto same =
            std::find_if(now.partitions.begin(), now.partitions.end(),
                         [&](const LogicalPartition &p) { return p.name == partition->name; });
        if (same == now.partitions.end() || same->extents != partition->extents)
            throw Failure("super's metadata changed while varnel put " + shown(partition->name) +
                          " on loop devices (another program wrote it): nothing was done; try "
                          "again");
    }
}

}  // namespace varnel::tool
