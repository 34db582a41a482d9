// SPDX-License-Identifier: Apache-2.0
#include "logical/super_reader.h"

#include "failure.h"

namespace varnel::tool::logical {
namespace {

constexpr CopyKind kKinds[] = {CopyKind::kPrimary, CopyKind::kBackup};

size_t index(CopyKind kind) { return kind == CopyKind::kPrimary ? 0 : 1; }

std::string joined(const std::vector<std::string> &parts)
{
    std::string text;
    for (const std::string &part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

std::string geometry_copy_name(CopyKind kind)
{
    return kind == CopyKind::kPrimary ? "the primary geometry" : "the backup geometry";
}

std::string metadata_copy_name(uint32_t slot, CopyKind kind)
{
    return "slot " + std::to_string(slot) + "'s " +
           (kind == CopyKind::kPrimary ? "primary" : "backup") + " metadata";
}

bool SuperCheck::no_metadata() const
{
    return geometry[0].state == CopyState::kBlank && geometry[1].state == CopyState::kBlank;
}

bool SuperCheck::backup_geometry_differs() const
{
    return geometry[0].sound() && geometry[1].sound() &&
           !(geometry[0].geometry == geometry[1].geometry);
}

std::vector<std::string> SuperCheck::report() const
{
    std::vector<std::string> lines;
    for (CopyKind kind : kKinds) {
        const GeometryCopy &copy = geometry[index(kind)];
        std::string line = geometry_copy_name(kind) + ": ";
        if (!copy.sound())
            line += copy.problem;
        else if (kind == CopyKind::kBackup && backup_geometry_differs())
            line += "sound, but not the same as the primary";
        else
            line += "sound";
        lines.push_back(line);
    }
    if (!geometry_used) {
        lines.push_back("the metadata slots: not read, without a sound geometry");
        return lines;
    }
    for (size_t s = 0; s < slots.size(); s++) {
        for (CopyKind kind : kKinds) {
            const MetadataCopy &copy = slots[s].copies[index(kind)];
            std::string line = metadata_copy_name(static_cast<uint32_t>(s), kind) + ": ";
            if (!copy.sound())
                line += copy.problem;
            else if (kind == CopyKind::kBackup && slots[s].backup_differs)
                line += "sound, but not the same as its primary";
            else
                line += "sound";
            lines.push_back(line);
        }
    }
    return lines;
}

int SuperCheck::exit_status() const
{
    if (!geometry_used)
        return kExitTrouble;
    bool all_alike = geometry[0].sound() && geometry[1].sound() && !backup_geometry_differs();
    for (const Slot &slot : slots) {
        if (!slot.copies[0].sound() && !slot.copies[1].sound())
            return kExitTrouble;
        all_alike =
            all_alike && slot.copies[0].sound() && slot.copies[1].sound() && !slot.backup_differs;
    }
    return all_alike ? 0 : kExitDifferent;
}

SuperCheck check_super(const SuperBytes &bytes, const std::string &partition_name)
{
    const PhysicalPartition physical{partition_name, bytes.size()};
    SuperCheck check;
    check.name = bytes.name();
    check.geometry[0] = read_geometry(bytes, kPrimaryGeometryAt, physical);
    check.geometry[1] = read_geometry(bytes, kBackupGeometryAt, physical);
    if (check.geometry[0].sound())
        check.geometry_used = CopyKind::kPrimary;
    else if (check.geometry[1].sound())
        check.geometry_used = CopyKind::kBackup;
    else
        return check;

    const Geometry &geometry = check.geometry[index(*check.geometry_used)].geometry;
    const uint32_t size = geometry.metadata_max_size, count = geometry.metadata_slot_count;
    for (uint32_t s = 0; s < count; s++) {
        SuperCheck::Slot slot;
        slot.copies[0] =
            read_metadata(bytes, primary_metadata_at(size, s), size, geometry, physical);
        slot.copies[1] =
            read_metadata(bytes, backup_metadata_at(size, count, s), size, geometry, physical);
        slot.backup_differs = slot.copies[0].sound() && slot.copies[1].sound() &&
                              slot.copies[0].bytes != slot.copies[1].bytes;
        check.slots.push_back(std::move(slot));
    }
    return check;
}

Super super_of(const SuperCheck &check)
{
    Super super;
    if (check.no_metadata())
        return super;
    if (!check.geometry_used)
        throw Failure(
            check.name + ": " +
                joined({geometry_copy_name(CopyKind::kPrimary) + ": " + check.geometry[0].problem,
                        geometry_copy_name(CopyKind::kBackup) + ": " + check.geometry[1].problem}),
            kExitTrouble);
    super.has_metadata = true;
    super.geometry = check.geometry[index(*check.geometry_used)].geometry;
    if (*check.geometry_used == CopyKind::kBackup)
        super.notes.push_back(geometry_copy_name(CopyKind::kPrimary) + ": " +
                              check.geometry[0].problem + "; the backup is used");
    std::vector<std::string> unreadable;
    for (size_t s = 0; s < check.slots.size(); s++) {
        const SuperCheck::Slot &slot = check.slots[s];
        const uint32_t number = static_cast<uint32_t>(s);
        if (slot.copies[0].sound()) {
            super.slots.push_back(slot.copies[0].metadata);
            continue;
        }
        const std::string primary =
            metadata_copy_name(number, CopyKind::kPrimary) + ": " + slot.copies[0].problem;
        if (slot.copies[1].sound()) {
            super.slots.push_back(slot.copies[1].metadata);
            super.notes.push_back(primary + "; its backup is used");
            continue;
        }
        unreadable.push_back(primary);
        unreadable.push_back(metadata_copy_name(number, CopyKind::kBackup) + ": " +
                             slot.copies[1].problem);
    }
    if (!unreadable.empty())
        throw Failure(check.name + ": " + joined(unreadable), kExitTrouble);
    return super;
}

Super read_super(const SuperBytes &bytes, const std::string &partition_name)
{
    return super_of(check_super(bytes, partition_name));
}

}  // namespace varnel::tool::logical
