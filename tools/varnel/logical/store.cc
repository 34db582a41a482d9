// SPDX-License-Identifier: Apache-2.0
// Why the order gives before-or-after. A device writes a sector whole or
// not at all; a write cut short leaves some of a copy's sectors new and the
// rest old, and such a mixture never passes the copy's checksums (SHA-256
// of the header and of the tables), so every copy reads either as it was,
// as it was meant to be, or as damaged. The reader takes a slot's primary
// copy when it is sound and its backup otherwise. So each slot's copy that
// the reader does not use now is written first: while it is being written,
// the one in use still reads as before; once it is written and read back,
// it holds the new metadata, and while the one in use is then written
// (damaged at worst), the reader falls back to it and reads as after. On
// the usual super both copies are sound and alike, so the backup goes
// first, then the primary; where the primary is damaged, the primary goes
// first. Writing the primary first whatever the state would break this
// where the backup differs (the state a write cut between the two leaves
// when the primary went first): a primary damaged by the next write would
// fall back to metadata older than before.
//
// A geometry lies in one sector, so it reads as before or after on its own.
// Metadata copies mean nothing without a geometry, so fresh metadata is
// written whole before the backup geometry, then the primary, and a super
// with no geometry keeps reading as holding none until the backup geometry
// is in place. Each write is made durable (fdatasync) and read back from
// the device, not from the page cache, before the next begins: a later
// write never lands while an earlier one may still be lost.
#include "logical/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/with_errno.h"
#include "failure.h"
#include "logical/writer.h"

namespace varnel::tool::logical {
namespace {

// A copy's bytes padded to whole sectors: each write covers whole sectors.
std::string in_sectors(std::string bytes)
{
    bytes.resize((bytes.size() + kSectorSize - 1) / kSectorSize * kSectorSize, '\0');
    return bytes;
}

}  // namespace

SuperStore::SuperStore(int fd, uint64_t offset, uint64_t size, std::string name,
                       std::string partition_name)
    : bytes_(fd, offset, size, std::move(name)), partition_name_(std::move(partition_name))
{
}

SuperCheck SuperStore::check() const { return check_super(bytes_, partition_name_); }

Super SuperStore::read() const { return super_of(check()); }

void SuperStore::write_verified(uint64_t offset, const std::string &bytes,
                                const std::string &what) const
{
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset)
        throw std::logic_error(what + " would pass the end of " + bytes_.name());
    const int fd = bytes_.fd();
    const uint64_t at = bytes_.offset() + offset;
    const std::string doing = "cannot write " + what + " to " + bytes_.name();
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure(n < 0 ? with_errno(doing) : doing + ": the device took no more bytes");
        done += static_cast<size_t>(n);
    }
    if (fdatasync(fd) != 0)
        throw Failure(with_errno(doing));
    // The cache's pages are clean once synced, and let go, so that the
    // read that follows reaches the device. The kernel lets go only of
    // whole folios inside the range given, and a folio may hold far more
    // than a copy (the read-ahead of the first read made them): the whole
    // descriptor's cache goes.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string back(bytes.size(), '\0');
    bytes_.read(offset, back.data(), back.size());
    if (back != bytes)
        throw Failure(what + " on " + bytes_.name() +
                      " does not read back as written: the device did not keep it");
}

void SuperStore::write_slot(const Layout &layout, uint32_t slot, const SuperCheck &now) const
{
    const Geometry &geometry = layout.geometry;
    const std::string copy = in_sectors(encode_metadata(layout.slots[slot], geometry));
    const uint64_t primary = primary_metadata_at(geometry.metadata_max_size, slot);
    const uint64_t backup =
        backup_metadata_at(geometry.metadata_max_size, geometry.metadata_slot_count, slot);
    // The copy the reader uses now goes last (see the top of this file).
    const bool primary_in_use = slot < now.slots.size() && now.slots[slot].copies[0].sound();
    if (primary_in_use) {
        write_verified(backup, copy, metadata_copy_name(slot, CopyKind::kBackup));
        write_verified(primary, copy, metadata_copy_name(slot, CopyKind::kPrimary));
    } else {
        write_verified(primary, copy, metadata_copy_name(slot, CopyKind::kPrimary));
        write_verified(backup, copy, metadata_copy_name(slot, CopyKind::kBackup));
    }
}

void SuperStore::write_slots(const Layout &layout, const std::vector<uint32_t> &slots) const
{
    const SuperCheck now = check();
    if (!now.geometry_used ||
        !(now.geometry[*now.geometry_used == CopyKind::kPrimary ? 0 : 1].geometry ==
          layout.geometry))
        throw Failure(bytes_.name() +
                      ": its geometry is not the one the metadata was made for; nothing written");
    // Every copy is encoded before the first is written: one that does not
    // fit is refused with nothing written.
    for (uint32_t slot : slots)
        encode_metadata(layout.slots.at(slot), layout.geometry);
    for (uint32_t slot : slots)
        write_slot(layout, slot, now);
}

void SuperStore::write_with_geometry(const Layout &layout) const
{
    const std::string geometry = encode_geometry(layout.geometry);
    if (layout.slots.size() != layout.geometry.metadata_slot_count)
        throw std::logic_error("a layout of " + std::to_string(layout.slots.size()) +
                               " slots for a geometry of " +
                               std::to_string(layout.geometry.metadata_slot_count));
    const std::optional<uint64_t> end =
        metadata_end(layout.geometry.metadata_max_size, layout.geometry.metadata_slot_count);
    if (!end || *end > bytes_.size())
        throw Failure(bytes_.name() + ": the metadata would pass its end; nothing written");
    for (const Metadata &metadata : layout.slots)
        encode_metadata(metadata, layout.geometry);

    SuperCheck now = check();
    const bool same_geometry =
        now.geometry_used &&
        now.geometry[*now.geometry_used == CopyKind::kPrimary ? 0 : 1].geometry == layout.geometry;
    if (now.geometry_used && !same_geometry) {
        // The old copies lie where the new ones go: the old metadata is
        // made to read as none before any of them is touched. The sector
        // that holds a geometry is enough to clear it; the one in use goes
        // last, so that a cut between the two leaves it read as before (the
        // other may be the damaged one it is read in place of).
        const std::string zeros(kSectorSize, '\0');
        const bool primary_in_use = *now.geometry_used == CopyKind::kPrimary;
        const CopyKind first = primary_in_use ? CopyKind::kBackup : CopyKind::kPrimary;
        const CopyKind last = primary_in_use ? CopyKind::kPrimary : CopyKind::kBackup;
        auto at = [](CopyKind kind) {
            return kind == CopyKind::kPrimary ? kPrimaryGeometryAt : kBackupGeometryAt;
        };
        write_verified(at(first), zeros, geometry_copy_name(first));
        write_verified(at(last), zeros, geometry_copy_name(last));
    }
    // Under another geometry, or none, no copy is in use: any order holds.
    if (!same_geometry)
        now.slots.clear();
    for (uint32_t slot = 0; slot < layout.slots.size(); slot++)
        write_slot(layout, slot, now);
    write_verified(kBackupGeometryAt, geometry, geometry_copy_name(CopyKind::kBackup));
    write_verified(kPrimaryGeometryAt, geometry, geometry_copy_name(CopyKind::kPrimary));
}

}  // namespace varnel::tool::logical
