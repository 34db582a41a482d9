// SPDX-License-Identifier: Apache-2.0
// The metadata reader against the public test images, as their list says
// they are, and against hostile copies made of a sound super: every rule of
// the format broken in turn (with the checksums made right over the wrong
// fields, so that the rule and not the checksum refuses it), each refusal
// naming its copy and field; a slot's backup used where only its primary is
// bad, and refused where both are; the geometry's backup likewise; every
// copy's state as a check reports it and the status it exits with; a super
// of zeros as holding no metadata; the empty form.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "failure.h"
#include "logical/checksums.h"
#include "logical/super_reader.h"
#include "logical/writer.h"
#include "program.h"
#include "sandbox.h"
#include "super_fixtures.h"

namespace {

using namespace vt::super;
using varnel::tool::kExitTrouble;

// The room of one copy, header and tables together, and the distance between neighbouring copies
// in the image. The calls below that write 4096 for metadata_max_size mean the same number, so the
// two must change together.
constexpr uint64_t kRoom = 4096;  // rich_layout()'s metadata_max_size

// `name` is what messages call the bytes; the partition's name stays "super", which the block
// device in the metadata must match. Damage does not throw here but is gathered in the SuperCheck.
SuperCheck check_of(const std::string &image, const std::string &name = "super")
{
    MemoryBytes bytes(image, name);
    return check_super(bytes, "super");
}

// The strict counterpart of check_of(): it falls back to a backup where it can, says so in the
// notes, and throws where neither copy of something can be used.
Super read_of(const std::string &image)
{
    MemoryBytes bytes(image, "super");
    return read_super(bytes, "super");
}

// The digests come first, so that a fixture that was replaced shows as such before the fields
// below begin to differ for no visible reason.
TEST(SuperImages, ThePublicImagesAreAsTheirListSays)
{
    const std::string super = fixture("super.img"), empty = fixture("super_empty.img");
    const std::string system = fixture("system.img");
    EXPECT_EQ(sha256_hex(super),
              "4a81fa41d550435c739cb2d9ff8547bb00194d84513f5f1c1122c345791f83c6");
    EXPECT_EQ(sha256_hex(empty),
              "4fbee3bbb59e157eab4b8d8e3b49f66746c906ce57929b1a225f2e5afdd0d739");
    EXPECT_EQ(sha256_hex(system),
              "d208f0efde13c321ca4e0fa1480d71edaf6da5529f15ca052c26d16edc965d3b");

    const Super read = read_of(super);
    ASSERT_TRUE(read.has_metadata);
    EXPECT_TRUE(read.notes.empty());
    EXPECT_EQ(read.geometry, (Geometry{4096, 3, 4096}));
    ASSERT_EQ(read.slots.size(), 3u);
    const Metadata &slot = read.slots[0];
    EXPECT_EQ(slot.major, 10);
    EXPECT_EQ(slot.minor, 0);
    EXPECT_EQ(slot.header_flags, 0u);
    EXPECT_EQ(slot.groups, (std::vector<Group>{{"default", 0, 0}}));
    // The block device's first sector, 96, is also where the one extent begins: 96 * 512 = 49152,
    // the offset at which system.img's 8192 bytes are found further down.
    EXPECT_EQ(slot.block_devices, (std::vector<BlockDevice>{{96, 16384, 0, 65536, "super", 0}}));
    EXPECT_EQ(
        slot.partitions,
        (std::vector<Partition>{{"system_a", kReadonly, 0, {{16, ExtentKind::kLinear, 96, 0}}}}));
    EXPECT_EQ(slot.partitions[0].size(), 8192u);
    for (const Metadata &other : read.slots)
        EXPECT_EQ(other, slot);
    EXPECT_EQ(super.substr(49152, 8192), system);

    const SuperCheck check = check_of(super);
    EXPECT_EQ(check.exit_status(), 0);
    const std::vector<std::string> report = check.report();
    // Two lines for the geometries and two for each of the three slots make 8, primary before
    // backup. A slot's primary is thus at 2 + 2 * slot and its backup right after, which the
    // indices used in later tests rely on.
    ASSERT_EQ(report.size(), 8u);
    EXPECT_EQ(report[0], "the primary geometry: sound");
    EXPECT_EQ(report[7], "slot 2's backup metadata: sound");

    MemoryBytes bytes(empty, "super_empty.img");
    const EmptyImage image = read_empty_image(bytes, "super");
    EXPECT_EQ(image.geometry, (Geometry{4096, 3, 4096}));
    // The empty form keeps the partition's name, attributes and group but no extents, so the whole
    // super's slot with its extents cleared must equal it in all other fields.
    Metadata without_extents = slot;
    without_extents.partitions[0].extents.clear();
    EXPECT_EQ(image.metadata, without_extents);
}

class FastbootWipeSuper : public vt::SandboxTest {};

// Compares the client's own work with the reader's view of the same empty image. The sparse file
// is unpacked first, because the reader expects the bytes of super at their true offsets.
TEST_F(FastbootWipeSuper, TheSuperTheClientSendsHoldsTheEmptyImagesMetadataInEverySlot)
{
    // `fastboot wipe-super super_empty.img` makes a whole super of the
    // empty image itself and sends it as a sparse flash:super.
    vt::write_file("/tmp/wipe.simg", fixture("wipe_super_from_fastboot.simg"));
    std::string said;
    // The program's output is kept in `said` and printed if it fails. The ASSERT ends the test
    // there, as without the unpacked file the checks below would mean nothing.
    ASSERT_EQ(vt::run_program({"/usr/bin/simg2img", "/tmp/wipe.simg", "/tmp/wipe.img"}, &said), 0)
        << said;
    const std::string super = vt::read_file("/tmp/wipe.img");
    ASSERT_EQ(super.size(), 65536u);
    const std::string empty_image = fixture("super_empty.img");
    MemoryBytes empty_bytes(empty_image, "super_empty.img");
    const EmptyImage empty = read_empty_image(empty_bytes, "super");
    // One check serves both for the exit status, 0 when each copy is sound, and for the Super
    // taken out of it by super_of.
    const SuperCheck check = check_of(super);
    EXPECT_EQ(check.exit_status(), 0);
    const Super read = super_of(check);
    EXPECT_EQ(read.geometry, empty.geometry);
    EXPECT_EQ(read.slots, std::vector<Metadata>(3, empty.metadata));
}

// Zeros are told apart from damage: reading them succeeds with has_metadata false, while a check
// exits with 2 as nothing usable is there. The report has three lines, since the number of slots
// is known only from a geometry.
TEST(SuperImages, ASuperOfZerosHoldsNoMetadata)
{
    const std::string zeros(1 << 20, '\0');
    const Super read = read_of(zeros);
    EXPECT_FALSE(read.has_metadata);
    EXPECT_TRUE(read.slots.empty());
    const SuperCheck check = check_of(zeros);
    EXPECT_TRUE(check.no_metadata());
    EXPECT_EQ(check.exit_status(), 2);
    EXPECT_EQ(check.report(), (std::vector<std::string>{
                                  "the primary geometry: all zeros: no geometry was written there",
                                  "the backup geometry: all zeros: no geometry was written there",
                                  "the metadata slots: not read, without a sound geometry"}));
    // A partition too small even for the geometries is no different.
    EXPECT_FALSE(read_of(std::string(100, '\0')).has_metadata);
}

// Where each field lies in a copy of rich_layout(): the header's fields,
// the descriptors, and an entry of a table as the descriptors place it.
constexpr size_t kMagicAt = 0, kMajorAt = 4, kMinorAt = 6, kHeaderSizeAt = 8, kTablesSizeAt = 44;
// The values are the descriptors' order in the header, which descriptor_at() multiplies by, so the
// order must not change.
enum Table { kPartitions, kExtents, kGroups, kDevices };
// A descriptor is 12 bytes: the table's offset from the header's end, its count of entries and the
// size of one, 4 bytes each. The four lie at 80, 92, 104 and 116 and end at 128.
size_t descriptor_at(Table table) { return 80 + 12 * table; }

// Follows the copy's own descriptors rather than fixed offsets, so it works for the headers of 128
// and of 256 bytes alike. With a 10.0 header, group 1 is at 128 + 428 + 48 = 604. A change that
// spoils a descriptor must find its entries beforehand.
size_t entry_at(const std::string &copy, Table table, size_t index)
{
    const size_t header = field(copy, kHeaderSizeAt, 4);
    return header + field(copy, descriptor_at(table), 4) +
           index * field(copy, descriptor_at(table) + 8, 4);
}

// Clears the whole 36 bytes first, so that no tail of a longer old name is left behind the new
// one. The name must have at most 35 bytes: one of 36 would leave no NUL, and a longer one would
// run into the next field.
void set_name(std::string *copy, size_t at, const std::string &name)
{
    copy->replace(at, 36, std::string(36, '\0'));
    copy->replace(at, name.size(), name);
}

// One broken rule. `problem` is the text that follows the copy's name, so the same string serves
// for the check's report, the reader's note and the refusal.
struct Hostile {
    const char *what;
    uint16_t minor;  // of the rich layout it is made from
    // False for the two cases about the checksums themselves, which sealing would mend, and for
    // the wrong magic. Elsewhere a stale checksum would be reported instead of the rule meant.
    bool reseal;     // the checksums made right over the change
    // Must keep the copy's length, since the result is put back over the same 4096 bytes.
    std::function<void(std::string *copy)> change;
    std::string problem;
};
// Each case as the test's listing shows it: its description.
void PrintTo(const Hostile &hostile, std::ostream *out) { *out << hostile.what; }

// The offsets and counts quoted in these messages follow from rich_layout(): 5 partitions of 52
// bytes, 7 extents of 24, 3 groups of 48 and a block device of 64. The tables thus begin at 0,
// 260, 428 and 572 and end at 636, so a change to that layout changes the texts here.
const std::vector<Hostile> &hostile_copies()
{
    static const std::vector<Hostile> cases = {
        {"wrong magic", 0, false, [](std::string *c) { set_field(c, kMagicAt, 4, 0x12345678); },
         "wrong magic 0x12345678 (metadata's is 0x414c5030)"},
        {"a header that does not match its checksum", 0, false,
         [](std::string *c) { (*c)[100] ^= 1; }, "the header's checksum does not match"},
        {"tables that do not match their checksum", 0, false,
         [](std::string *c) { (*c)[entry_at(*c, kPartitions, 1)] ^= 1; },
         "the tables' checksum does not match"},
        {"major version 11", 0, true, [](std::string *c) { set_field(c, kMajorAt, 2, 11); },
         "major version 11, not 10"},
        {"minor version 3", 0, true, [](std::string *c) { set_field(c, kMinorAt, 2, 3); },
         "minor version 3, above 2"},
        {"a header of 256 bytes in 10.0", 0, true,
         [](std::string *c) { set_field(c, kHeaderSizeAt, 4, 256); },
         "header_size 256 in version 10.0, whose header is 128 bytes"},
        {"a header of 128 bytes in 10.2", 2, true,
         [](std::string *c) { set_field(c, kHeaderSizeAt, 4, 128); },
         "header_size 128 in version 10.2, whose header is 256 bytes"},
        {"tables larger than the copy's room", 0, true,
         [](std::string *c) { set_field(c, kTablesSizeAt, 4, kRoom); },
         "tables_size 4096 passes the end of 4096 bytes that the copy has"},
        {"a table past tables_size", 0, true,
         [](std::string *c) { set_field(c, descriptor_at(kDevices) + 4, 4, 2); },
         "the block device table (offset 572, 2 entries of 64 bytes) reaches past the tables' "
         "636 bytes"},
        {"a table's offset past tables_size", 0, true,
         [](std::string *c) { set_field(c, descriptor_at(kGroups), 4, 1000); },
         "the group table (offset 1000, 3 entries of 48 bytes) reaches past the tables' 636 bytes"},
        {"a count that overflows", 0, true,
         [](std::string *c) {
             // In 32 bits the product of these two numbers would be 1, and the table would seem to
             // end at 261, well within 636. The case passes only if the bounds are counted in more
             // bits.
             set_field(c, descriptor_at(kExtents) + 4, 4, 0xFFFFFFFF);
             set_field(c, descriptor_at(kExtents) + 8, 4, 0xFFFFFFFF);
         },
         "the extent table (offset 260, 4294967295 entries of 4294967295 bytes) reaches past the "
         "tables' 636 bytes"},
        {"entries smaller than the format's", 0, true,
         [](std::string *c) { set_field(c, descriptor_at(kGroups) + 8, 4, 40); },
         "the group table's entries are 40 bytes, fewer than the 48 of the format"},
        {"an extent of an unknown target type", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kExtents, 0) + 8, 4, 2); },
         "extent 0 has target type 2, neither 0 (linear) nor 1 (zero)"},
        {"extents past the extent table", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kPartitions, 4) + 40, 4, 7); },
         "partition 4 (\"product\"): extents 7 to 7, past the 7 there are"},
        {"an extent index that overflows", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kPartitions, 0) + 40, 4, 0xFFFFFFFF); },
         "partition 0 (\"system_a\"): extents 4294967295 to 4294967296, past the 7 there are"},
        {"a partition's name without its NUL", 0, true,
         [](std::string *c) { c->replace(entry_at(*c, kPartitions, 0), 36, 36, 'x'); },
         "partition 0's name is not NUL-terminated"},
        {"a group's name without its NUL", 0, true,
         [](std::string *c) { c->replace(entry_at(*c, kGroups, 1), 36, 36, 'x'); },
         "group 1's name is not NUL-terminated"},
        {"a block device's name without its NUL", 0, true,
         [](std::string *c) { c->replace(entry_at(*c, kDevices, 0) + 24, 36, 36, 'x'); },
         "block device 0's name is not NUL-terminated"},
        {"an empty name", 0, true,
         [](std::string *c) { set_name(c, entry_at(*c, kPartitions, 0), ""); },
         "partition 0: the name is empty"},
        {"a partition given twice", 0, true,
         [](std::string *c) { set_name(c, entry_at(*c, kPartitions, 1), "system_a"); },
         "partition \"system_a\" is given twice (partitions 0 and 1)"},
        {"a group given twice", 0, true,
         [](std::string *c) { set_name(c, entry_at(*c, kGroups, 2), "main_a"); },
         "group \"main_a\" is given twice (groups 1 and 2)"},
        {"a group that is not there", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kPartitions, 0) + 48, 4, 3); },
         "partition \"system_a\": group 3, past the 3 there are"},
        {"a block device that is not there", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kExtents, 0) + 20, 4, 1); },
         "partition \"system_a\": extent 0 is on block device 1, past the 1 there are"},
        {"an extent before first_logical_sector", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kExtents, 0) + 12, 8, 64); },
         "partition \"system_a\": extent 0 begins at sector 64, before first_logical_sector 128"},
        {"an extent past the block device's end", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kExtents, 1) + 12, 8, 8170); },
         "partition \"system_a\": extent 1 (32 sectors from 8170) ends past the block device's "
         "end at sector 8192"},
        {"an extent whose end passes 2^64", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kExtents, 1) + 12, 8, UINT64_MAX - 1); },
         "partition \"system_a\": extent 1 (32 sectors from 18446744073709551614) ends past the "
         "block device's end at sector 8192"},
        {"extents that overlap", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kExtents, 2) + 12, 8, 150); },
         "partition \"system_a\"'s extent 0 (sectors 128 to 191) overlaps partition "
         "\"vendor_a\"'s extent 0 (sectors 150 to 213)"},
        {"two partitions of one extent", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kPartitions, 1) + 40, 4, 0); },
         "partition \"system_a\"'s extent 0 (sectors 128 to 191) overlaps partition "
         "\"vendor_a\"'s extent 0 (sectors 128 to 191)"},
        {"an extent of no sectors", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kExtents, 0), 8, 0); },
         "partition \"system_a\": extent 0 has no sectors"},
        {"the UPDATED attribute in 10.0", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kPartitions, 0) + 36, 4, kUpdated); },
         "partition \"system_a\": attributes 0x4 are not defined in version 10.0"},
        {"the DISABLED attribute in 10.0", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kPartitions, 0) + 36, 4, kDisabled); },
         "partition \"system_a\": attributes 0x8 are not defined in version 10.0"},
        {"an attribute no version defines", 1, true,
         [](std::string *c) { set_field(c, entry_at(*c, kPartitions, 0) + 36, 4, 0x11); },
         "partition \"system_a\": attributes 0x10 are not defined in version 10.1"},
        {"a header flag no version defines", 2, true,
         [](std::string *c) { set_field(c, 128, 4, 5); },
         "header flags 0x4 are not defined in version 10.2"},
        {"two block devices", 0, true,
         [](std::string *c) {
             // Adds a real second entry, not just a higher count, which would be refused for
             // reaching past the tables. The block device table is the last one, so the bytes
             // after it are free to take the copied entry.
             const size_t device = entry_at(*c, kDevices, 0);
             c->replace(device + 64, 64, c->substr(device, 64));
             set_name(c, device + 64 + 24, "system_b");
             set_field(c, descriptor_at(kDevices) + 4, 4, 2);
             // The tables grow from 636 to 700 bytes so that the new entry lies inside them; then
             // the reader gets as far as the rule about the number of block devices.
             set_field(c, kTablesSizeAt, 4, field(*c, kTablesSizeAt, 4) + 64);
         },
         "2 block devices: only metadata of one block device, the partition itself, is supported "
         "(not the retrofit or multi-device forms)"},
        {"a block device of another name (retrofit)", 0, true,
         [](std::string *c) { set_name(c, entry_at(*c, kDevices, 0) + 24, "system_a"); },
         "block device 0 is \"system_a\", not \"super\": the retrofit form (logical partitions on "
         "other physical partitions) is not supported"},
        {"a block device larger than the partition", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kDevices, 0) + 16, 8, 2 * kRichSize); },
         "block device \"super\": its size of 8388608 bytes is larger than the partition's "
         "4194304"},
        {"first_logical_sector inside the metadata", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kDevices, 0), 8, 40); },
         "block device \"super\": first_logical_sector 40 lies inside the metadata, which ends at "
         "byte 28672"},
        {"first_logical_sector past the block device", 0, true,
         [](std::string *c) { set_field(c, entry_at(*c, kDevices, 0), 8, 9000); },
         "block device \"super\": first_logical_sector 9000 lies past its size of 4194304 bytes"},
    };
    return cases;
}

// The copy at `at` of `image`, changed as the case says.
void make_hostile(std::string *image, uint64_t at, const Hostile &hostile)
{
    // Takes the copy's whole room, not just its header and tables, so that a change may also write
    // past the tables' end, as the second block device does.
    std::string copy = image->substr(at, kRoom);
    hostile.change(&copy);
    // Comes after the change, since the checksums have to be made over the altered fields.
    if (hostile.reseal)
        seal_metadata(&copy);
    image->replace(at, kRoom, copy);
}

class HostileCopy : public ::testing::TestWithParam<Hostile> {};

// Puts the same damage into three places of a sound image in turn: one backup, one primary, and
// both copies of a slot. They differ in whether reading goes on and in the exit status, 1 where a
// sound copy remains and 2 where none does.
TEST_P(HostileCopy, IsRefusedNamingItsCopyAndFieldAndTheOtherCopyIsUsed)
{
    const Hostile &hostile = GetParam();
    const Layout layout = rich_layout(hostile.minor);
    const std::string sound = super_image(layout, kRichSize);
    // The backups lie after the primaries of all slots, so their place depends on the slot count
    // as well, while a primary's depends on its own slot alone.
    const uint64_t primary_1 = primary_metadata_at(4096, 1),
                   backup_1 = backup_metadata_at(4096, 2, 1);
    const uint64_t primary_0 = primary_metadata_at(4096, 0);

    // Slot 1's backup alone: reported, and the primary read as ever.
    std::string image = sound;
    make_hostile(&image, backup_1, hostile);
    SuperCheck check = check_of(image);
    // Index 5 is slot 1's backup: two geometry lines, two for slot 0, then slot 1's primary at 4.
    EXPECT_EQ(check.report()[5], "slot 1's backup metadata: " + hostile.problem);
    EXPECT_EQ(check.report()[4], "slot 1's primary metadata: sound");
    EXPECT_EQ(check.exit_status(), 1);
    Super read = read_of(image);
    EXPECT_EQ(read.slots, layout.slots);
    // Reading has no note about a bad backup while its primary is sound; that damage shows only in
    // a check.
    EXPECT_TRUE(read.notes.empty());

    // Slot 0's primary alone: its backup used, and said.
    image = sound;
    make_hostile(&image, primary_0, hostile);
    // The layout read is still the whole one, since the backup of slot 0 holds the same metadata.
    // The note is how a caller learns that the primary was passed over.
    read = read_of(image);
    EXPECT_EQ(read.slots, layout.slots);
    EXPECT_EQ(read.notes, (std::vector<std::string>{"slot 0's primary metadata: " +
                                                    hostile.problem + "; its backup is used"}));
    EXPECT_EQ(check_of(image).exit_status(), 1);

    // Both of slot 1's: refused.
    image = sound;
    make_hostile(&image, primary_1, hostile);
    make_hostile(&image, backup_1, hostile);
    // Slot 0 is untouched and sound, yet the whole read is refused: one slot without a usable copy
    // is enough. The message gives both copies' problems, primary first.
    EXPECT_EQ(check_of(image).exit_status(), 2);
    EXPECT_EQ(failure_and_status([&] { read_of(image); }),
              std::make_pair("super: slot 1's primary metadata: " + hostile.problem +
                                 "; slot 1's backup metadata: " + hostile.problem,
                             kExitTrouble));
}

INSTANTIATE_TEST_SUITE_P(EveryRule, HostileCopy, ::testing::ValuesIn(hostile_copies()),
                         [](const auto &which) { return test_name(which.param.what); });

struct HostileGeometry {
    const char *what;
    // Gets the geometry's whole room, of which the first 52 bytes are the structure. The fields
    // changed below are metadata_max_size at 40, the slot count at 44 and the logical block size
    // at 48.
    std::function<void(std::string *room)> change;
    bool reseal;
    std::string problem;
};

void PrintTo(const HostileGeometry &hostile, std::ostream *out) { *out << hostile.what; }

class HostileGeometryCopy : public ::testing::TestWithParam<HostileGeometry> {};

// The geometry is needed to find anything else, so this first shows that slots are still found
// through the backup, and then that with both damaged nothing is read.
TEST_P(HostileGeometryCopy, IsRefusedAndTheBackupIsUsedInItsPlace)
{
    const HostileGeometry &hostile = GetParam();
    const Layout layout = rich_layout(0);
    const std::string sound = super_image(layout, kRichSize);
    // Works on the image it is given and leaves the rest alone, so a second call adds its damage
    // to the first.
    auto spoil = [&](std::string *image, uint64_t at) {
        std::string room = image->substr(at, kGeometryRoom);
        hostile.change(&room);
        if (hostile.reseal)
            seal_geometry(&room);
        image->replace(at, kGeometryRoom, room);
    };

    std::string image = sound;
    spoil(&image, kPrimaryGeometryAt);
    Super read = read_of(image);
    EXPECT_EQ(read.geometry, layout.geometry);
    EXPECT_EQ(read.slots, layout.slots);
    EXPECT_EQ(read.notes, (std::vector<std::string>{"the primary geometry: " + hostile.problem +
                                                    "; the backup is used"}));
    SuperCheck check = check_of(image);
    EXPECT_EQ(check.report()[0], "the primary geometry: " + hostile.problem);
    EXPECT_EQ(check.exit_status(), 1);

    // The primary is still damaged from above, so now neither geometry can be used.
    spoil(&image, kBackupGeometryAt);
    EXPECT_EQ(check_of(image).exit_status(), 2);
    // Damage in both geometries must not pass for a super that was never written, which a caller
    // would treat as having nothing to lose or to repair.
    EXPECT_FALSE(check_of(image).no_metadata());
    EXPECT_EQ(failure_and_status([&] { read_of(image); }),
              std::make_pair("super: the primary geometry: " + hostile.problem +
                                 "; the backup geometry: " + hostile.problem,
                             kExitTrouble));
}

// Each change but the checksum's is sealed again. 27 slots fit in this super (12288 + 27 * 8192 =
// 233472 bytes) and meet the limit of the letters; 600 break that limit too, but the refusal is
// for passing the partition's end at 4194304.
INSTANTIATE_TEST_SUITE_P(
    EveryRule, HostileGeometryCopy,
    ::testing::Values(
        HostileGeometry{"magic", [](std::string *r) { set_field(r, 0, 4, 1); }, true,
                        "wrong magic 0x00000001 (the geometry's is 0x616c4467)"},
        HostileGeometry{"struct_size", [](std::string *r) { set_field(r, 4, 4, 56); }, true,
                        "struct_size 56, not 52"},
        HostileGeometry{"checksum", [](std::string *r) { (*r)[44] ^= 1; }, false,
                        "the checksum does not match"},
        HostileGeometry{"metadata_max_size", [](std::string *r) { set_field(r, 40, 4, 1000); },
                        true, "metadata_max_size 1000 is not a whole number of 512-byte sectors"},
        HostileGeometry{"slot_count", [](std::string *r) { set_field(r, 44, 4, 0); }, true,
                        "metadata_slot_count is 0"},
        HostileGeometry{"slots_past_the_letters", [](std::string *r) { set_field(r, 44, 4, 27); },
                        true,
                        "metadata_slot_count 27 is more than the 26 slots the letters a to z "
                        "name"},
        HostileGeometry{"logical_block_size", [](std::string *r) { set_field(r, 48, 4, 0); }, true,
                        "logical_block_size 0 is not a whole number of 512-byte sectors"},
        HostileGeometry{"metadata_past_the_end", [](std::string *r) { set_field(r, 44, 4, 600); },
                        true,
                        "metadata_max_size 4096 in 600 slots ends at byte 4927488, past the "
                        "partition's end at 4194304"},
        HostileGeometry{"metadata_past_64_bits",
                        [](std::string *r) {
                            // The size is still a multiple of 512, so the rule on whole sectors
                            // does not refuse it first. Size times slots stays just below 2^64,
                            // and the second copy of each slot takes it past.
                            set_field(r, 40, 4, 0xFFFFFE00);
                            set_field(r, 44, 4, 0xFFFFFFFF);
                        },
                        true,
                        "metadata_max_size 4294966784 in 4294967295 slots is more than 64 bits "
                        "can count"}),
    [](const auto &which) { return test_name(which.param.what); });

// Covers states that spoiling a single field does not reach: copies that are sound but disagree,
// and copies of zeros beside others that are not.
TEST(SuperCheck, ReportsEveryCopyAndExitsAsCmpDoes)
{
    const Layout layout = rich_layout(0);
    const std::string sound = super_image(layout, kRichSize);
    EXPECT_EQ(check_of(sound).exit_status(), 0);

    // A write cut between a slot's two copies leaves both sound and unlike.
    Layout changed = layout;
    // Drops "product" from slot 1 and writes the result over the primary alone, so the backup
    // still has the older metadata. Both checksums match their own copy, and only comparing the
    // two shows the difference.
    changed.slots[1].partitions.pop_back();
    std::string image = sound;
    const std::string copy = encode_metadata(changed.slots[1], layout.geometry);
    image.replace(primary_metadata_at(4096, 1), copy.size(), copy);
    SuperCheck check = check_of(image);
    EXPECT_EQ(check.report()[5],
              "slot 1's backup metadata: sound, but not the same as its primary");
    EXPECT_EQ(check.exit_status(), 1);
    // Where both copies are sound the primary counts, so the newer metadata is what is read.
    EXPECT_EQ(read_of(image).slots[1], changed.slots[1]);

    // A backup geometry sound but other than the primary.
    image = sound;
    // One slot here against the two of the primary. Each geometry is sound alone, so the check has
    // to compare them to find this.
    image.replace(kBackupGeometryAt, kGeometryRoom, encode_geometry({4096, 1, 4096}));
    check = check_of(image);
    EXPECT_EQ(check.report()[1], "the backup geometry: sound, but not the same as the primary");
    EXPECT_EQ(check.exit_status(), 1);

    // One geometry of zeros and the other damaged is no super of zeros.
    image = sound;
    // All zeros in one room do not make a super without metadata when the other room holds
    // something: the read must be refused, not answered with has_metadata false.
    image.replace(kPrimaryGeometryAt, kGeometryRoom, std::string(kGeometryRoom, '\0'));
    image[kBackupGeometryAt] ^= 1;
    EXPECT_FALSE(check_of(image).no_metadata());
    EXPECT_EQ(failure_and_status([&] { read_of(image); }).second, kExitTrouble);

    // A slot of zeros (a geometry whose slots were never written).
    image = sound;
    // The zeros are reported as such, not as a wrong magic. The slot's backup is still sound, so
    // the status is 1 and not 2.
    image.replace(primary_metadata_at(4096, 0), 4096, std::string(4096, '\0'));
    check = check_of(image);
    EXPECT_EQ(check.report()[2],
              "slot 0's primary metadata: all zeros: no metadata was written there");
    EXPECT_EQ(check.exit_status(), 1);
}

// `copy` (header and tables) with every table's entries `extra` bytes
// longer, the extra bytes 0xAA, sealed anew.
std::string with_longer_entries(const std::string &copy, uint32_t extra)
{
    // The header keeps its size; the tables are rebuilt behind it, one after another in the order
    // of the descriptors.
    const size_t header = field(copy, kHeaderSizeAt, 4);
    std::string tables;
    std::string out = copy.substr(0, header);
    for (Table table : {kPartitions, kExtents, kGroups, kDevices}) {
        const size_t count = field(copy, descriptor_at(table) + 4, 4);
        const size_t size = field(copy, descriptor_at(table) + 8, 4);
        // Set before this table's entries are added, while the length of `tables` is still the
        // offset where it begins. The entries themselves are read from the untouched `copy`, whose
        // descriptors still fit them.
        set_field(&out, descriptor_at(table), 4, tables.size());
        set_field(&out, descriptor_at(table) + 8, 4, size + extra);
        for (size_t i = 0; i < count; i++)
            tables += copy.substr(entry_at(copy, table, i), size) + std::string(extra, '\xAA');
    }
    set_field(&out, kTablesSizeAt, 4, tables.size());
    out += tables;
    // Must come last: the tables' bytes, the descriptors and tables_size have all changed by now,
    // and checksums made earlier would not match.
    seal_metadata(&out);
    return out;
}

// A reader that stepped through the tables by its own entry sizes would go wrong from the second
// entry on. Here entries are 12 bytes longer (a partition's 64 instead of 52, an extent's 36
// instead of 24) and must give the same slots.
TEST(SuperImages, EntriesLargerThanTheFormatsAreReadByTheirKnownPart)
{
    const Layout layout = rich_layout(2);
    std::string image = super_image(layout, kRichSize);
    for (uint32_t slot = 0; slot < 2; slot++) {
        // Each slot's two copies are both replaced, so that no backup of the usual entry size is
        // left to fall back on.
        for (uint64_t at : {primary_metadata_at(4096, slot), backup_metadata_at(4096, 2, slot)}) {
            const std::string copy =
                with_longer_entries(encode_metadata(layout.slots[slot], layout.geometry), 12);
            // A longer copy would run over the one that follows it in the image.
            ASSERT_LE(copy.size(), kRoom);
            image.replace(at, copy.size(), copy);
        }
    }
    const Super read = read_of(image);
    // No notes means that the primaries themselves were read.
    EXPECT_TRUE(read.notes.empty());
    EXPECT_EQ(read.slots, layout.slots);
}

TEST(EmptyForm, HostileImagesAreRefusedNamingWhatIsWrong)
{
    const std::string empty = fixture("super_empty.img");
    // Gives the message and the status together. The bytes are called "super_empty.img" whatever
    // they are, which is why the refusal of super.img below names that file.
    auto refusal = [](const std::string &bytes, const std::string &partition = "super") {
        MemoryBytes image(bytes, "super_empty.img");
        return failure_and_status([&] { read_empty_image(image, partition); });
    };
    EXPECT_EQ(refusal(empty), std::make_pair(std::string(), 0));
    // A whole super starts with 4096 reserved zero bytes, while the empty form has its geometry at
    // byte 0, so the reader finds zeros where the geometry should be.
    EXPECT_EQ(refusal(fixture("super.img")),
              std::make_pair(std::string("super_empty.img: the geometry: all zeros: no geometry "
                                         "was written there"),
                             kExitTrouble));
    // Cuts at three depths. 4300 - 4096 = 204 bytes hold the header of 128 and 76 of the tables,
    // whose 164 are one partition of 52, one group of 48 and one block device of 64. A cut at 4096
    // leaves no metadata, and one at 4100 only 4 bytes of the header.
    EXPECT_EQ(refusal(empty.substr(0, 4300)).first,
              "super_empty.img: the metadata: only 76 of the tables' 164 bytes are there");
    EXPECT_EQ(refusal(empty.substr(0, 4096)).first,
              "super_empty.img: the metadata: the image ends at its geometry's room");
    EXPECT_EQ(refusal(empty.substr(0, 4100)).first,
              "super_empty.img: the metadata: only 4 bytes, fewer than a header's 128");
    EXPECT_EQ(refusal(empty, "system").first,
              "super_empty.img: the metadata: block device 0 is \"super\", not \"system\": the "
              "retrofit form (logical partitions on other physical partitions) is not supported");
    std::string spoiled = empty;
    // Byte 200 of the metadata is past the header's 128, so it falls in the tables and leaves the
    // header's checksum intact.
    spoiled[4096 + 200] ^= 1;
    EXPECT_EQ(refusal(spoiled).first,
              "super_empty.img: the metadata: the tables' checksum does not match");
    spoiled = empty;
    // Byte 44 is tables_size, which becomes 165, one more than is there. The refusal still names
    // the checksum, so the header is verified before that size is used.
    spoiled[4096 + 44] ^= 1;
    EXPECT_EQ(refusal(spoiled).first,
              "super_empty.img: the metadata: the header's checksum does not match");
    // Bytes past the copy are nothing of the image's.
    EXPECT_EQ(refusal(empty + std::string(100, 'x')).first, "");
}

}  // namespace
