// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the logical partitions' metadata reader, as a
// whole super partition and as an image of the empty form, each both as it
// comes and with its checksums made right (so that what a mutation breaks
// is a rule, not a checksum that no mutation makes right by chance). The
// reader must never fail but by a Failure, its check and its reading must
// agree, and whatever it reads the writer must write so that the reader
// reads it back equal. On what it reads, operations with sizes and names
// drawn from the input (create, resize, delete, update from an image) must
// refuse only by a Failure, and never make metadata the reader refuses or
// place new sectors where a slot's partition lay.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "logical/allocation.h"
#include "logical/checksums.h"
#include "logical/operations.h"
#include "logical/super_reader.h"
#include "logical/writer.h"

namespace {

using namespace varnel::tool::logical;
using varnel::tool::Failure;

const std::string kPartition = "super";
constexpr uint64_t kLargestSuper = 16 << 20;

// A check failed: which one is said before the trap.
[[noreturn]] void broken(int line = __builtin_LINE())
{
    std::fprintf(stderr, "super_fuzzer.cc:%d: the check failed\n", line);
    __builtin_trap();
}

// The input's own bytes as the source of every choice, so that a mutation
// changes the operations as well as the metadata.
class Choices {
public:
    explicit Choices(std::string_view input)
    {
        // FNV-1a: any change of the input changes every choice.
        for (unsigned char c : input)
            state_ = (state_ ^ c) * 0x100000001b3ull;
    }
    uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

private:
    uint64_t state_ = 0xcbf29ce484222325ull;
};

// `metadata` written and read back: equal, or the writer or the reader is
// wrong. It fits: it came from a copy of no more than metadata_max_size.
void check_round_trip(const Metadata &metadata, const Geometry &geometry,
                      const PhysicalPartition &physical)
{
    std::string bytes;
    try {
        bytes = encode_metadata(metadata, geometry);
    } catch (const Failure &) {
        broken();
    }
    MemoryBytes memory(bytes, "copy");
    const MetadataCopy copy =
        read_metadata(memory, 0, geometry.metadata_max_size, geometry, physical);
    if (!copy.sound() || !(copy.metadata == metadata) || copy.bytes != bytes)
        broken();
}

// What an operation made of `before`: sound in every slot, read back equal,
// and each partition's new sectors (those it did not hold before in that
// slot) held after by no other partition of any slot, but by the same
// partition in a slot that changed alike.
void check_change(const Layout &before, const Layout &after, const PhysicalPartition &physical,
                  bool placed_anew_only)
{
    if (after.slots.size() != before.slots.size() || !(after.geometry == before.geometry))
        broken();
    for (size_t s = 0; s < after.slots.size(); s++) {
        const Metadata &metadata = after.slots[s];
        if (metadata == before.slots[s])
            continue;
        if (!metadata_problem(metadata, after.geometry, physical).empty())
            broken();
        check_round_trip(metadata, after.geometry, physical);
        if (!placed_anew_only)
            continue;
        for (const Partition &partition : metadata.partitions) {
            Occupancy others;
            for (size_t t = 0; t < after.slots.size(); t++) {
                for (const Partition &other : after.slots[t].partitions) {
                    if (other.name != partition.name ||
                        (t != s && other.extents != partition.extents))
                        others.take(other.extents);
                }
            }
            Occupancy own;
            if (const Partition *old = before.slots[s].find_partition(partition.name))
                own.take(old->extents);
            for (const Extent &extent : partition.extents) {
                if (extent.kind != ExtentKind::kLinear)
                    continue;
                for (const SectorRange &fresh :
                     own.free_within(extent.physical_sector, extent.end())) {
                    if (others.overlaps(fresh.first, fresh.end))
                        broken();
                }
            }
        }
    }
}

std::string some_name(const Layout &layout, Choices &choices)
{
    const Metadata &metadata = layout.slots[choices.below(layout.slots.size())];
    if (!metadata.partitions.empty() && choices.below(3) != 0)
        return metadata.partitions[choices.below(metadata.partitions.size())].name;
    return "fuzz_" + std::to_string(choices.below(4));
}

uint64_t some_size(const Layout &layout, Choices &choices)
{
    const uint64_t device = layout.slots[0].block_devices[0].size;
    switch (choices.below(4)) {
    case 0:
        return 0;
    case 1:
        return choices.next();
    case 2:
        return choices.below(device + 1);
    default:
        return choices.below(64) * layout.geometry.logical_block_size + choices.below(2);
    }
}

std::vector<uint32_t> some_slots(const Layout &layout, Choices &choices)
{
    if (choices.below(2) == 0)
        return every_slot(layout);
    return {static_cast<uint32_t>(choices.below(layout.slots.size()))};
}

// Operations drawn from the input, each checked.
void operate(Layout layout, const PhysicalPartition &physical, Choices &choices)
{
    for (int step = 0; step < 6; step++) {
        const Layout before = layout;
        // Each choice in an order of its own: a function's arguments are
        // evaluated in no order the language fixes.
        const std::vector<uint32_t> slots = some_slots(layout, choices);
        const unsigned kind = static_cast<unsigned>(choices.below(4));
        const std::string name = some_name(layout, choices);
        const uint64_t size = some_size(layout, choices);
        const Metadata &chosen = layout.slots[choices.below(layout.slots.size())];
        // Metadata of no groups is sound, if of no use.
        const std::string group = chosen.groups.empty()
                                      ? "default"
                                      : chosen.groups[choices.below(chosen.groups.size())].name;
        const bool flag = choices.below(2) == 0;
        try {
            if (kind == 0) {
                create_partition(layout, slots, {name, size, group, flag}, physical);
            } else if (kind == 1) {
                resize_partition(layout, slots, name, size, physical);
            } else if (kind == 2) {
                delete_partition(layout, slots, name, physical);
            } else {
                // A slot's layout as an image, as a build would make it of
                // the device.
                const Metadata image = chosen;
                update_layout(layout, slots, {layout.geometry, image}, flag, physical);
            }
        } catch (const Failure &) {
            if (!(layout == before))
                broken();
            continue;
        } catch (const std::logic_error &) {
            broken();
        }
        check_change(before, layout, physical, kind <= 1);
    }
    // The whole super written and read back, where it is small enough to
    // be made in memory (an empty form's block device may say terabytes).
    if (physical.size > kLargestSuper)
        return;
    std::string image = encode_metadata_area(layout.geometry, layout.slots);
    if (image.size() > physical.size)
        broken();
    image.resize(physical.size, '\0');
    MemoryBytes bytes(image, "written");
    const SuperCheck check = check_super(bytes, kPartition);
    if (check.exit_status() != 0 || !(super_of(check).slots == layout.slots))
        broken();
}

void fuzz_super(std::string_view input, Choices &choices)
{
    MemoryBytes bytes(input, "input");
    SuperCheck check;
    try {
        check = check_super(bytes, kPartition);
    } catch (...) {
        broken();
    }
    const int status = check.exit_status();
    const size_t copies = check.geometry_used ? 2 * check.slots.size() : 1;
    if (status < 0 || status > 2 || check.report().size() != 2 + copies)
        broken();
    Super super;
    try {
        super = super_of(check);
    } catch (const Failure &failure) {
        if (status != 2 || failure.status() != varnel::tool::kExitTrouble || check.no_metadata())
            broken();
        return;
    }
    if (!super.has_metadata) {
        if (!check.no_metadata() || status != 2)
            broken();
        return;
    }
    if (status == 2 || super.slots.size() != super.geometry.metadata_slot_count)
        broken();
    const PhysicalPartition physical{kPartition, input.size()};
    for (const SuperCheck::Slot &slot : check.slots) {
        for (const MetadataCopy &copy : slot.copies) {
            if (copy.sound())
                check_round_trip(copy.metadata, super.geometry, physical);
        }
    }
    operate({super.geometry, super.slots}, physical, choices);
}

void fuzz_empty(std::string_view input, Choices &choices)
{
    MemoryBytes bytes(input, "input");
    EmptyImage image;
    try {
        image = read_empty_image(bytes, kPartition);
    } catch (const Failure &) {
        return;
    } catch (...) {
        broken();
    }
    const std::string written = encode_empty_image(image.geometry, image.metadata);
    MemoryBytes back(written, "written");
    if (!(read_empty_image(back, kPartition) == image))
        broken();
    const PhysicalPartition physical{kPartition, image.metadata.block_devices[0].size};
    Layout layout;
    try {
        layout = layout_from_image(image, physical);
    } catch (const Failure &) {
        return;
    } catch (...) {
        broken();
    }
    operate(layout, physical, choices);
}

// `input` with the checksums of what its geometries say are copies made
// right: the geometry at `geometry_at` and the metadata after it, as a
// whole super lays them (the empty form: one geometry at 0, one copy at
// 4096).
std::string sealed(std::string_view input, bool empty_form)
{
    std::string bytes(input);
    auto seal = [&](uint64_t at, uint64_t room, void (*how)(std::string *)) {
        if (at >= bytes.size())
            return;
        std::string piece = bytes.substr(at, room);
        how(&piece);
        bytes.replace(at, piece.size(), piece);
    };
    const uint64_t geometry_at = empty_form ? 0 : kPrimaryGeometryAt;
    if (bytes.size() < geometry_at + kGeometrySize)
        return bytes;
    seal(geometry_at, kGeometryRoom, seal_geometry);
    if (!empty_form)
        seal(kBackupGeometryAt, kGeometryRoom, seal_geometry);
    const GeometryRecord geometry =
        decode_geometry(reinterpret_cast<const unsigned char *>(bytes.data()) + geometry_at);
    const uint32_t size = geometry.metadata_max_size, count = geometry.metadata_slot_count;
    if (size == 0 || size % kSectorSize != 0)
        return bytes;
    if (empty_form) {
        seal(kGeometryRoom, size, seal_metadata);
        return bytes;
    }
    std::optional<uint64_t> end = metadata_end(size, count);
    if (!end || *end > bytes.size())
        return bytes;
    for (uint32_t s = 0; s < count; s++) {
        seal(primary_metadata_at(size, s), size, seal_metadata);
        seal(backup_metadata_at(size, count, s), size, seal_metadata);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    Choices choices(input);
    fuzz_super(input, choices);
    fuzz_super(sealed(input, false), choices);
    fuzz_empty(input, choices);
    fuzz_empty(sealed(input, true), choices);
    return 0;
}
