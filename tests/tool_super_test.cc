// SPDX-License-Identifier: Apache-2.0
// varnel super on image files, run as a user runs it: the public test
// images shown as their list says; a super of zeros holding no metadata;
// super check's exit statuses over copies the test damages; hostile
// metadata refused by every command with the reader's words, nothing
// written; create, resize and delete in every slot or one, each the
// model's own change with its summary and no partition's byte touched;
// the refusals, saying how much is free; update from an image of the empty
// form, with and without wipe, and on zeros; init as a build's partition
// tool makes it, refused over sound metadata without --force; and Debian's
// 7zz reading what init, create and resize wrote.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logical/checksums.h"
#include "logical/super_reader.h"
#include "logical/writer.h"
#include "program.h"
#include "sandbox.h"
#include "tool_super_support.h"

namespace {

using namespace vt::super;
using nlohmann::json;
using vt::describe;
using vt::lines;
using vt::ToolRun;

// Runs the tool on an image file and holds its exit status, its words and the bytes it leaves to
// fixed text and to the layout model called directly. A case puts a whole super at one path, runs
// a command, then reads that path back, so the file carries state from one step to the next.
// Changes are checked by their summary and by decoding the metadata and comparing it with the
// model's result; refusals by comparing the image with the bytes put there. Tables hold the
// damage, change and refusal cases, and the last test has 7zz read what was written.
constexpr char kImage[] = "/images/super.img";
// The model has to place extents against the same name and end as the tool does, so this size is
// the one the rich images are built to: 4194304 bytes, or 8192 sectors of 512.
const PhysicalPartition kPhysical{"super", kRichSize};

// The helpers share the one path: put replaces the image, super runs the tool on it, and image
// reads what is there now. A later super call sees what an earlier one wrote, so a test that needs
// a known start must put its image again.
class ToolSuper : public vt::SandboxTest {
protected:
    void put(const std::string &bytes) { vt::write_file(kImage, bytes); }
    std::string image() const { return vt::read_file(kImage); }
    ToolRun super(const std::vector<std::string> &args) const { return run_super(kImage, args); }
};

// The whole line must be equal, so a row with one more column or one more flag at its end is not
// taken for the expected one.
bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &one : lines(text)) {
        if (one == line)
            return true;
    }
    return false;
}

// The sectors follow from the geometry. Reserved bytes and two geometries take 12288 bytes, then 3
// slots in 2 copies of 4096 bytes end at 36864, which is sector 72. The next multiple of the
// 16384-byte alignment is 49152, sector 96, the first logical sector shown.
TEST_F(ToolSuper, ShowsThePublicImagesAsTheirListSays)
{
    put(fixture("super.img"));
    ToolRun shown = super({});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(lines(shown.out)[0],
              "super: 64.0 KiB (65536 bytes); metadata copies of 4096 bytes, 3 "
              "slots, logical blocks of 4096 bytes");
    for (const char *slot :
         {"slot a (metadata slot 0)", "slot b (metadata slot 1)", "slot c (metadata slot 2)"})
        EXPECT_TRUE(has_line(shown.out, std::string(slot) + ": version 10.0, header flags none"))
            << shown.out;
    EXPECT_TRUE(has_line(shown.out, "system_a   default  8.0 KiB  READONLY    96-111"))
        << shown.out;
    EXPECT_TRUE(has_line(shown.out, "super         65536            96      16384                 "
                                    "0  0x0"))
        << shown.out;
    // Sectors 112-127 are 16 sectors, 8192 bytes, yet none of it can start an extent: with an
    // alignment of 32 sectors the next start after 96 is 128, and the super ends there (65536 /
    // 512 = 128).
    EXPECT_TRUE(has_line(shown.out,
                         "free: 8.0 KiB (sectors 112-127), 0 B of it where a new extent may begin"))
        << shown.out;
    // With no arguments the tool shows, so both forms must print the same text.
    EXPECT_EQ(super({"show"}).out, shown.out);

    ToolRun as_json = super({"show", "--slot", "b", "--json"});
    ASSERT_EQ(as_json.status, 0) << describe(as_json);
    // The whole document is compared, so a key added to the output or dropped from it fails here.
    // Asking for slot b leaves a single entry, numbered 1, and the group's used bytes are
    // system_a's 16 sectors: 16 * 512 = 8192.
    const json expected = {
        {"partition", "super"},
        {"size", 65536},
        {"metadata", true},
        {"geometry",
         {{"metadata_max_size", 4096}, {"metadata_slot_count", 3}, {"logical_block_size", 4096}}},
        {"notes", json::array()},
        {"slots",
         {{{"slot", 1},
           {"suffix", "_b"},
           {"version", "10.0"},
           {"header_flags", 0},
           {"header_flag_names", json::array()},
           {"groups", {{{"name", "default"}, {"flags", 0}, {"maximum_size", 0}, {"used", 8192}}}},
           {"partitions",
            {{{"name", "system_a"},
              {"group", "default"},
              {"size", 8192},
              {"attributes", 1},
              {"attribute_names", {"READONLY"}},
              {"extents",
               {{{"type", "linear"},
                 {"num_sectors", 16},
                 {"physical_sector", 96},
                 {"block_device", 0}}}}}}},
           {"block_devices",
            {{{"partition_name", "super"},
              {"size", 65536},
              {"first_logical_sector", 96},
              {"alignment", 16384},
              {"alignment_offset", 0},
              {"flags", 0}}}},
           {"free",
            {{"bytes", 8192},
             {"for_new_extents", 0},
             {"ranges", {{{"first_sector", 112}, {"sectors", 16}}}}}}}}}};
    EXPECT_EQ(json::parse(as_json.out), expected) << as_json.out;

    // Letters count slots from 0, so d would be slot 3 where 3 slots give 0 to 2. The status is 1,
    // a request that cannot be met, and not the 2 that unreadable metadata gives.
    ToolRun fourth = super({"--slot", "d"});
    EXPECT_EQ(fourth.status, 1) << describe(fourth);
    EXPECT_EQ(fourth.err, "varnel: super's metadata has 3 slots, a, b and c: there is no slot d\n");

    ToolRun checked = super({"check"});
    EXPECT_EQ(checked.status, 0) << describe(checked);
    // One line for each copy: 2 geometries and 3 slots of 2 copies each make 8. The verdict goes
    // to standard error, apart from them.
    EXPECT_EQ(lines(checked.out).size(), 8u) << checked.out;
    EXPECT_EQ(checked.err, "super: every copy of its metadata sound, each backup its primary's "
                           "(both geometries, 3 slots)\n");

    // What Debian's fastboot sends for wipe-super, expanded, is the same
    // metadata in a super of its own making.
    put(fixture("fastboot-wipe-super-expanded.img"));
    ToolRun wiped = super({"--json"});
    ASSERT_EQ(wiped.status, 0) << describe(wiped);
    EXPECT_EQ(json::parse(wiped.out)["slots"].size(), 3u);
    EXPECT_EQ(super({"check"}).status, 0);

    // The empty form is no super: its geometry lies at 0, where a super's
    // reserved bytes are.
    put(fixture("super_empty.img") + std::string(65536 - 4388, '\0'));
    // The 61148 zeros bring the file to a super's size. In the empty form the metadata follows the
    // geometry at byte 4096, so the place of the primary geometry holds bytes that are neither
    // blank nor a geometry. That makes it an error with status 2, and not the empty super of the
    // next test.
    ToolRun empty = super({});
    EXPECT_EQ(empty.status, 2) << describe(empty);
    EXPECT_EQ(empty.out, "");
    EXPECT_TRUE(empty.err.starts_with("varnel: super: the primary geometry: ")) << empty.err;
}

// Blank geometries are a state of their own, and the status depends on what was asked: show
// answers and gives 0, check finds nothing sound and gives 2, and a change that needs a layout to
// work on is refused with 1.
TEST_F(ToolSuper, ASuperOfZerosHoldsNoMetadata)
{
    const std::string zeros(1 << 20, '\0');
    put(zeros);
    ToolRun shown = super({});
    EXPECT_EQ(shown.status, 0) << describe(shown);
    EXPECT_EQ(shown.out, "super (1048576 bytes) holds no metadata of logical partitions: no "
                         "geometry at byte 4096 or 8192, as on a fresh device\n");
    // JSON output keeps its keys when there is no metadata, with a null geometry and an empty slot
    // list. Asking for slot b is no error here, since there is no slot count to hold it against.
    ToolRun as_json = super({"--json", "--slot", "b"});
    EXPECT_EQ(as_json.status, 0) << describe(as_json);
    EXPECT_EQ(json::parse(as_json.out), (json{{"partition", "super"},
                                              {"size", 1 << 20},
                                              {"metadata", false},
                                              {"geometry", nullptr},
                                              {"notes", json::array()},
                                              {"slots", json::array()}}));
    ToolRun checked = super({"check"});
    EXPECT_EQ(checked.status, 2) << describe(checked);
    EXPECT_EQ(checked.err, "varnel: super holds no metadata: both geometries blank\n");
    // These three change a layout that must already exist. The refusal points to init and update,
    // the two commands that can start from zeros.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"create", "system_a", "4K"}, {"resize", "system_a", "4K"}, {"delete", "system_a"}}) {
        ToolRun change = super(args);
        EXPECT_EQ(change.status, 1) << describe(change);
        EXPECT_EQ(change.err, "varnel: super holds no metadata of logical partitions (no "
                              "geometry): super init or super update makes it; nothing written\n");
    }
    EXPECT_TRUE(image() == zeros);
}

// A whole super of `layout` whose copies the case then changes.
struct Damage {
    const char *what;
    // Gets the whole image and edits it in place at absolute byte offsets. An edit must keep the
    // length, because the copies are found by position.
    std::function<void(std::string *)> change;
    int status;            // super check's
    std::string verdict;   // its line on standard error
    int show_status;       // super show's
    std::string show_err;  // what super show says first on standard error ("" for nothing)
};
// GoogleTest finds this by argument lookup when it prints a parameter, so a failing case shows its
// description and not the raw bytes of the struct.
void PrintTo(const Damage &damage, std::ostream *out) { *out << damage.what; }

class ToolSuperCheck : public ToolSuper, public ::testing::WithParamInterface<Damage> {};

TEST_P(ToolSuperCheck, ExitsAsCmpDoesAndNamesTheCopies)
{
    // The statuses form a scale: 0 when the copies are sound and alike, 1 when a copy is damaged
    // or differs but each slot still has a sound one, 2 when a slot has lost both copies or no
    // geometry is left. Show still succeeds in the middle case, because it can read a sound copy.
    const Damage &damage = GetParam();
    // The damaged bytes are kept after they are put, so the last check can compare the file with
    // them and catch a reading command that mends a copy.
    std::string bytes = super_image(rich_layout(0), kRichSize);
    damage.change(&bytes);
    put(bytes);
    ToolRun checked = super({"check"});
    EXPECT_EQ(checked.status, damage.status) << describe(checked);
    // Compared whole, with its newline, so nothing else may appear on standard error.
    EXPECT_EQ(checked.err, damage.verdict + "\n");
    // A line for each copy; without a sound geometry, none for the slots.
    const bool slots_read = damage.verdict != "varnel: super has no sound geometry";
    // With 2 slots the full count is 2 geometries and 4 metadata copies, 6 lines. The slot count
    // and the copy size come from the geometry, so without one the slots' copies cannot be located
    // or listed.
    EXPECT_EQ(lines(checked.out).size(), slots_read ? 6u : 3u) << checked.out;
    ToolRun shown = super({"--json"});
    EXPECT_EQ(shown.status, damage.show_status) << describe(shown);
    EXPECT_TRUE(shown.err.starts_with(damage.show_err)) << shown.err;
    EXPECT_TRUE(image() == bytes) << "a reading command wrote";
}

// Byte offsets for copies of 4096 bytes in 2 slots. The primaries start after the reserved bytes
// and both geometries, at 12288 and 16384; the backups follow all the primaries, at 20480 and
// 24576.
const uint64_t kSlot0 = primary_metadata_at(4096, 0), kSlot1 = primary_metadata_at(4096, 1),
               kBackup0 = backup_metadata_at(4096, 2, 0), kBackup1 = backup_metadata_at(4096, 2, 1);

// One flipped bit is enough to break a checksum. Offset 300 in a copy lies past the 128-byte
// header, so it spoils the tables and leaves the header sound. Offset 20 lies in the header's
// stored checksum, and offset 12 of a geometry in the geometry's. Flipping the first byte of a
// geometry spoils its magic instead.
INSTANTIATE_TEST_SUITE_P(
    Copies, ToolSuperCheck,
    ::testing::Values(
        Damage{"every copy sound", [](std::string *) {}, 0,
               "super: every copy of its metadata sound, each backup its primary's (both "
               "geometries, 2 slots)",
               0, ""},
        Damage{"a byte of slot 1's backup tables",
               [](std::string *b) { (*b)[kBackup1 + 300] ^= 1; }, 1,
               "varnel: super: slot 1's backup metadata damaged; every slot keeps a sound copy", 0,
               ""},
        Damage{"slot 0's primary header", [](std::string *b) { (*b)[kSlot0 + 20] ^= 1; }, 1,
               "varnel: super: slot 0's primary metadata damaged; every slot keeps a sound copy", 0,
               "varnel: slot 0's primary metadata: the header's checksum does not match; its "
               "backup is used\n"},
        Damage{"slot 0's backup unlike its primary",
               [](std::string *b) {
                   // Builds a backup that is sound by itself, with valid checksums, but lacks
                   // "product". Only a comparison with the primary can tell, so check gives 1
                   // while show, which reads the primary, has nothing to say.
                   Layout other = rich_layout(0);
                   delete_partition(other, {0}, "product", kPhysical);
                   const std::string copy = encode_metadata(other.slots[0], other.geometry);
                   // Replaces exactly as many bytes as it writes, so the image keeps its size and
                   // the later copies their places.
                   b->replace(kBackup0, copy.size(), copy);
               },
               1,
               "varnel: super: slot 0's backup metadata unlike its primary; every slot keeps a "
               "sound copy",
               0, ""},
        Damage{"the primary geometry's checksum", [](std::string *b) { (*b)[4096 + 12] ^= 1; }, 1,
               "varnel: super: the primary geometry damaged; every slot keeps a sound copy", 0,
               "varnel: the primary geometry: "},
        Damage{"both copies of slot 1",
               [](std::string *b) {
                   (*b)[kSlot1 + 300] ^= 1;
                   (*b)[kBackup1 + 300] ^= 1;
               },
               2, "varnel: super has no sound copy of the metadata of slot 1 (b)", 2,
               "varnel: super: slot 1's primary metadata: "},
        Damage{"both geometries",
               [](std::string *b) {
                   (*b)[4096] ^= 1;
                   (*b)[8192] ^= 1;
               },
               2, "varnel: super has no sound geometry", 2,
               "varnel: super: the primary geometry: "}),
    [](const auto &which) { return test_name(which.param.what); });

// Slot 0's first extent (system_a's) moved past the block device's end in
// both copies, their checksums made right over it.
std::string with_hostile_slot_0()
{
    // Both copies of the slot must carry the bad extent. With one left sound the reader would go
    // on from that one, as it does for a damaged primary header.
    std::string bytes = super_image(rich_layout(0), kRichSize);
    for (uint64_t copy : {kSlot0, kBackup0}) {
        // Offsets in `room` count from this copy's header. Entries are 52 bytes, so the extents
        // start at 128 + 5 * 52 = 388; 12 bytes further, past the 8-byte sector count and the
        // 4-byte type, is the physical sector. It becomes 1048576, which is 512 MiB into a super
        // of 8192 sectors.
        std::string room = bytes.substr(copy, 4096);
        // The extents table follows the header and five partitions.
        set_field(&room, 128 + 5 * kPartitionEntrySize + 12, 8, 1 << 20);
        // Must come after the field is set. With the old checksums the copies would be refused as
        // damaged, and the test would never reach the extent's bounds.
        seal_metadata(&room);
        bytes.replace(copy, room.size(), room);
    }
    return bytes;
}

TEST_F(ToolSuper, HostileMetadataIsRefusedWithTheReadersWordsAndNothingIsWritten)
{
    const std::string hostile = with_hostile_slot_0();
    MemoryBytes bytes(hostile, "super");
    // The expected words come from calling the reader directly, so the test holds the tool to the
    // reader's text without spelling it out. The asserts below make sure that this text names both
    // copies. The tool puts "varnel: " before it, and a change adds "; nothing written".
    const std::string words = failure_of([&] { read_super(bytes, "super"); });
    ASSERT_TRUE(words.starts_with("super: slot 0's primary metadata: ")) << words;
    ASSERT_NE(words.find("; slot 0's backup metadata: "), std::string::npos) << words;
    put(hostile);
    // Reading commands give 2 here and print nothing on standard output, so a script cannot take
    // half an answer for a whole one.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"show", "--json"}}) {
        ToolRun shown = super(args);
        EXPECT_EQ(shown.status, 2) << describe(shown);
        EXPECT_EQ(shown.out, "");
        EXPECT_EQ(shown.err, "varnel: " + words + "\n");
    }
    EXPECT_EQ(super({"check"}).status, 2);
    // The delete names slot b, whose metadata was not touched, and is refused all the same: one
    // slot that cannot be read stops a change to another.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"create", "odm_a", "4K", "--group", "main_a"},
                                               {"resize", "vendor_a", "4K"},
                                               {"delete", "product", "--slot", "b"},
                                               {"update", "/images/empty.img"}}) {
        // Gives update an image that can be read, so its refusal must come from the super's own
        // metadata.
        vt::write_file("/images/empty.img", fixture("super_empty.img"));
        ToolRun change = super(args);
        EXPECT_EQ(change.status, 1) << describe(change);
        EXPECT_EQ(change.err, "varnel: " + words + "; nothing written\n");
    }
    EXPECT_TRUE(image() == hostile) << "a command wrote over hostile metadata";
}

// One change told twice: as the command line, and as a call on the model. Both must name the same
// slots, sizes and group, since the test compares their results.
struct Change {
    const char *what;
    std::vector<std::string> args;
    // The model's own change of the same layout.
    std::function<void(Layout &)> model;
    // Everything the command prints on standard error, without the final newline, which the test
    // adds.
    std::string summary;
};
void PrintTo(const Change &change, std::ostream *out) { *out << change.what; }

class ToolSuperChange : public ToolSuper, public ::testing::WithParamInterface<Change> {};

TEST_P(ToolSuperChange, IsTheModelsChangeWithItsSummaryAndNoPartitionsByte)
{
    const Change &change = GetParam();
    // The image is built from the same layout the model later changes, so a difference at the end
    // can only come from the change itself.
    const Layout before = rich_layout(1);
    const std::string bytes = super_image(before, kRichSize);
    put(bytes);
    ToolRun run = super(change.args);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, change.summary + "\n");

    // The model works on a copy. Comparing whole layouts also covers the slots a command was not
    // asked to change: with --slot b, slot a must equal what it was before.
    Layout expected = before;
    change.model(expected);
    const std::string after = image();
    EXPECT_EQ(layout_of(after), expected);
    // Copies of 4096 bytes in 2 slots end at 12288 + 2 * 2 * 4096 = 28672. From there on the image
    // must be the same to the byte, because a change rewrites metadata and moves no data.
    const uint64_t end = *metadata_end(4096, 2);
    EXPECT_TRUE(after.substr(end) == bytes.substr(end)) << "a partition's bytes changed";
    // The first 12288 bytes are the reserved 4096 and the two geometries of 4096 each, which these
    // commands have no reason to write.
    EXPECT_TRUE(after.substr(0, 12288) == bytes.substr(0, 12288)) << "the geometry changed";
    // Status 0 needs each backup to equal its primary, so this shows that the command wrote both
    // copies. Decoding the layout alone would not.
    EXPECT_EQ(super({"check"}).status, 0);
}

// Sector ranges in the summaries include both ends, and a sector is 512 bytes. The extents are
// listed in the partition's own order, which need not be the order on the device.
INSTANTIATE_TEST_SUITE_P(
    Slots, ToolSuperChange,
    ::testing::Values(
        Change{"a create in every slot",
               {"create", "odm_a", "100K", "--group", "main_a", "--readonly"},
               [](Layout &l) {
                   // 100 KiB is 200 sectors. Sectors 512-639 give 128 of them and the free run
                   // ends there, so the other 72 go to 896-967 as a second extent.
                   create_partition(l, {0, 1}, {"odm_a", 100 << 10, "main_a", true}, kPhysical);
               },
               "created \"odm_a\" in super: 100.0 KiB in group \"main_a\", READONLY, in 2 extents "
               "(sectors 512-639, 896-967), in the metadata of slots a and b alike; 3.7 MiB free; "
               "no partition's bytes written"},
        Change{"a create in slot b alone",
               {"create", "odm_b", "20K", "--group", "main_b", "--slot", "b"},
               [](Layout &l) {
                   // The model's slot list holds indexes, so {1} is slot b. 20 KiB is 40 sectors,
                   // which fit in the first free run as 512-551.
                   create_partition(l, {1}, {"odm_b", 20 << 10, "main_b", false}, kPhysical);
               },
               "created \"odm_b\" in super: 20.0 KiB in group \"main_b\", in 1 extent (sectors "
               "512-551), in slot b's metadata alone (a's as it was); 3.8 MiB free; no partition's "
               "bytes written"},
        Change{"a size aligned up to the logical block",
               {"create", "tiny", "1"},
               [](Layout &l) {
                   // The model gets the 1 byte as it was asked for and does the rounding itself:
                   // up to one logical block of 4096 bytes, 8 sectors, 512-519.
                   create_partition(l, {0, 1}, {"tiny", 1, "default", false}, kPhysical);
               },
               "created \"tiny\" in super: 4.0 KiB in group \"default\", in 1 extent (sectors "
               "512-519), in the metadata of slots a and b alike; 3.8 MiB free; no partition's "
               "bytes written"},
        Change{
            "a resize growing in place, then by a further extent",
            {"resize", "system_a", "200K"},
            [](Layout &l) {
                // 200 KiB is 400 sectors, up from 96. The extents listed add up to it: 64 + 128 +
                // 128 + 80. The third lies before the second on the device, so sorting them by
                // sector would mix up the partition's contents.
                resize_partition(l, {0, 1}, "system_a", 200 << 10, kPhysical);
            },
            "resized \"system_a\" in super from 48.0 KiB to 200.0 KiB, now in 4 extents (sectors "
            "128-191, 640-767, 512-639, 896-975), in the metadata of slots a and b alike; 3.7 MiB "
            "free; the bytes it keeps where they lay, no partition's bytes written"},
        Change{
            "a resize shrinking from the end, UPDATED cleared",
            {"resize", "vendor_a", "8K", "--slot", "a"},
            [](Layout &l) { resize_partition(l, {0}, "vendor_a", 8 << 10, kPhysical); },
            "resized \"vendor_a\" in super from 32.0 KiB to 8.0 KiB, now in 1 extent (sectors "
            "256-271), in slot a's metadata alone (b's as it was); its UPDATED attribute cleared; "
            "3.8 MiB free; the bytes it keeps where they lay, no partition's bytes written"},
        Change{"a resize to nothing",
               {"resize", "product", "0"},
               [](Layout &l) {
                   // Size 0 takes the extents away but keeps the partition's entry, its name and
                   // its group, unlike a delete.
                   resize_partition(l, {0, 1}, "product", 0, kPhysical);
               },
               "resized \"product\" in super from 4.0 KiB to 0 B, now in no extent, in the "
               "metadata of slots a and b alike; 3.8 MiB free; the bytes it keeps where they lay, "
               "no partition's bytes written"},
        Change{"a delete in every slot",
               {"delete", "product"},
               [](Layout &l) {
                   // Only the entry goes; the data stays on the device, as the summary says. In
                   // the next case slot a still places the same sectors, so they are not free for
                   // others yet.
                   delete_partition(l, {0, 1}, "product", kPhysical);
               },
               "deleted \"product\" (4.0 KiB) from super, in the metadata of slots a and b alike; "
               "3.8 MiB free; its bytes as they were"},
        Change{"a delete in slot b alone, its sectors still slot a's",
               {"delete", "system_b", "--slot", "b"},
               [](Layout &l) { delete_partition(l, {1}, "system_b", kPhysical); },
               "deleted \"system_b\" (56.0 KiB) from super, in slot b's metadata alone (a's as it "
               "was); 3.8 MiB free; its bytes as they were, its sectors still placed by the "
               "metadata of slot a"}),
    [](const auto &which) { return test_name(which.param.what); });

struct Refusal {
    const char *what;
    std::vector<std::string> args;
    // In this table 1 means that the command was understood but cannot be done to this super, and
    // 2 that the command line itself cannot be read, as with a size of 12X or a slot given as a
    // number.
    int status;
    std::string err;  // its first line
};
void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.what; }

class ToolSuperRefusal : public ToolSuper, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ToolSuperRefusal, SaysWhyAndWritesNothing)
{
    const Refusal &refusal = GetParam();
    const std::string bytes = super_image(rich_layout(1), kRichSize);
    put(bytes);
    // An image whose block device is larger than this super, and one whose
    // metadata does not fit this super's copies.
    Metadata large = rich_layout(0).slots[0];
    // Twice the 4194304 bytes of this super. The rest of the metadata is the rich layout's, so the
    // size is the one thing to refuse.
    large.block_devices[0].size = 8 << 20;
    vt::write_file("/images/large.img", encode_empty_image({4096, 2, 4096}, large));
    Metadata many = rich_layout(0).slots[0];
    // The rich slot has 5 partitions, so this makes 85. The metadata then takes 128 for the
    // header, 85 * 52 for partitions, 7 * 24 for extents, 3 * 48 for groups and 64 for the block
    // device: 4924 bytes in all.
    for (int i = 0; i < 80; i++)
        many.partitions.push_back({"extra" + std::to_string(i), 0, 0, {}});
    // The image's own geometry allows 8192 bytes, so the 4924 can be encoded here. They pass the
    // limit only when update holds them to the 4096 of the super's existing geometry.
    vt::write_file("/images/many.img", encode_empty_image({8192, 2, 4096}, many));
    // Long enough to hold a geometry, so the refusal is about its magic and not about a short
    // file.
    vt::write_file("/images/junk.img", vt::pattern(8192, 3));

    // The image files are written for each case, also where no argument names one, so a new row
    // can use them without setup of its own.
    ToolRun run = super(refusal.args);
    EXPECT_EQ(run.status, refusal.status) << describe(run);
    // Stops here if there is no output, since the next line takes the first element.
    ASSERT_FALSE(lines(run.err).empty()) << describe(run);
    EXPECT_EQ(lines(run.err)[0], refusal.err);
    EXPECT_TRUE(image() == bytes) << "the refusal wrote";
}

// Two of the numbers, worked out. Group main_a may hold 2097152 bytes and its other partitions use
// 32768, which leaves 2064384 for system_a. Init with copies of 1 MiB in 2 slots would end at
// 12288 + 4 * 1048576 = 4206592, past the super's 4194304; --force does not lift that limit.
INSTANTIATE_TEST_SUITE_P(
    Changes, ToolSuperRefusal,
    ::testing::Values(
        Refusal{"more than is free",
                {"create", "big", "8M"},
                1,
                "varnel: cannot create \"big\" of 8.0 MiB (8388608 bytes): 8.0 MiB (8388608 "
                "bytes) more is needed, 3.6 MiB (3735552 bytes) is free; nothing written"},
        Refusal{"more than the group's maximum",
                {"resize", "system_a", "3M"},
                1,
                "varnel: cannot resize \"system_a\" to 3.0 MiB (3145728 bytes): group \"main_a\" "
                "in slot 0's metadata has room for 2.0 MiB (2064384 bytes) of it (its maximum is "
                "2.0 MiB (2097152 bytes), of which its other partitions use 32.0 KiB (32768 "
                "bytes)); nothing written"},
        Refusal{"a name held already",
                {"create", "system_a", "4K", "--group", "main_a"},
                1,
                "varnel: cannot create \"system_a\" of 4.0 KiB (4096 bytes): slot 0's metadata "
                "holds one of that name already; nothing written"},
        Refusal{"a name no command could reach",
                {"create", "odm\ta", "4K", "--group", "main_a"},
                1,
                "varnel: cannot create \"odm\\ta\": no command could name it: a logical "
                "partition's name is printable ASCII, with no space or apostrophe; nothing "
                "written"},
        Refusal{"a name a physical partition has",
                {"create", "misc", "4K", "--group", "main_a"},
                1,
                "varnel: cannot create \"misc\": a physical partition has that name, and every "
                "command would take it for that one; nothing written"},
        Refusal{"a group missing",
                {"create", "odm_a", "4K", "--group", "odm"},
                1,
                "varnel: cannot create \"odm_a\" of 4.0 KiB (4096 bytes): slot 0's metadata has "
                "no group \"odm\"; nothing written"},
        Refusal{"a partition missing",
                {"delete", "odm_a"},
                1,
                "varnel: cannot delete \"odm_a\": slot 0's metadata has no partition \"odm_a\"; "
                "nothing written"},
        Refusal{"a slot the metadata does not count",
                {"resize", "system_a", "4K", "--slot", "c"},
                1,
                "varnel: super's metadata has 2 slots, a and b: there is no slot c; nothing "
                "written"},
        Refusal{"init over sound metadata",
                {"init", "--metadata-size", "4096", "--slots", "2"},
                1,
                "varnel: super already holds sound metadata of 2 slots: super init writes over "
                "it only with --force; nothing written"},
        Refusal{"init whose metadata passes the end",
                {"init", "--metadata-size", "1M", "--slots", "2", "--force"},
                1,
                "varnel: cannot make metadata: metadata_max_size 1048576 in 2 slots ends at byte "
                "4206592, past the partition's end at 4194304; nothing written"},
        Refusal{"an update whose block device is larger than super",
                {"update", "/images/large.img"},
                1,
                "varnel: the image's layout cannot go to \"super\": block device \"super\": its "
                "size of 8388608 bytes is larger than the partition's 4194304; nothing written"},
        Refusal{"an update whose metadata does not fit the copies' room",
                {"update", "/images/many.img"},
                1,
                "varnel: the metadata (85 partitions, 7 extents, 3 groups) takes 4924 bytes, more "
                "than the 4096 of metadata_max_size; nothing written"},
        Refusal{"an update from no image of the empty form",
                {"update", "/images/junk.img"},
                1,
                "varnel: /images/junk.img: the geometry: wrong magic 0x5fbf69d2 (the geometry's is "
                "0x616c4467); nothing written"},
        Refusal{"a size that is no size",
                {"create", "odm_a", "12X"},
                2,
                "varnel: SIZE 12X: give a number of bytes from 0, with K, M, G or T after it for "
                "KiB, MiB, GiB or TiB"},
        Refusal{"a slot given as its number",
                {"delete", "product", "--slot", "1"},
                2,
                "varnel: super delete: --slot 1: give a slot letter (a for metadata slot 0, "
                "whose suffix is _a; b for slot 1); did you mean b?"},
        Refusal{"init without its geometry",
                {"init", "--metadata-size", "4K"},
                2,
                "varnel: super init: give --metadata-size M and --slots S"},
        Refusal{"init with a partition not written as one",
                {"init", "--metadata-size", "4K", "--slots", "2", "--partition", "system_a"},
                2,
                "varnel: super init: --partition system_a: give NAME:SIZE[:GROUP[:readonly]]"},
        Refusal{"init with a group not written as one",
                {"init", "--metadata-size", "4K", "--slots", "2", "--group", "main"},
                2,
                "varnel: super init: --group main: give NAME:MAX (0 for no limit)"}),
    [](const auto &which) { return test_name(which.param.what); });

// Update has three outcomes: on zeros it takes the image's geometry too, over existing metadata it
// keeps the geometry and the extents of matching partitions, and with --wipe it takes the image's
// extents as they are. Each outcome is compared with the model or with the image's own content.
TEST_F(ToolSuper, UpdateTakesTheImagesLayoutKeepingWhatFitsOrExactlyWithWipe)
{
    const std::string empty = fixture("super_empty.img");
    MemoryBytes empty_bytes(empty, "super_empty.img");
    // The image decoded for the model's calls. The tool gets the same bytes from the file written
    // next, so both start from one source.
    const EmptyImage form = read_empty_image(empty_bytes, "super");
    vt::write_file("/images/super_empty.img", empty);

    // On zeros, the image's geometry and metadata whole.
    put(std::string(65536, '\0'));
    ToolRun fresh = super({"update", "/images/super_empty.img"});
    EXPECT_EQ(fresh.status, 0) << describe(fresh);
    EXPECT_EQ(fresh.err, "wrote the geometry and layout of /images/super_empty.img on super, where "
                         "there was no metadata: copies of 4.0 KiB, 3 slots, logical blocks of "
                         "4.0 KiB; 1 partition in 1 group, at the image's extents, in every slot; "
                         "16.0 KiB free; no partition's bytes written\n");
    // A super of zeros has no layout to merge with, so the expected one comes from the image
    // alone, given the partition's real size.
    EXPECT_EQ(layout_of(image()), layout_from_image(form, {"super", 65536}));
    EXPECT_EQ(super({"check"}).status, 0);

    // Over the public super, system_a keeps its extent and its bytes; with
    // wipe it has the image's (none). Standard input is an image too.
    const std::string whole = fixture("super.img");
    // Put afresh, because the update before this one left a super in which system_a has no extent
    // to keep.
    put(whole);
    // The image comes through a pipe, which cannot be read twice or sought in. This call does not
    // pass through the fixture's helper, so it has to name the super image itself.
    ToolRun kept =
        vt::run_tool_from_pipe({"--image", std::string("super=") + kImage, "super", "update", "-"},
                               "/images/super_empty.img");
    EXPECT_EQ(kept.status, 0) << describe(kept);
    EXPECT_EQ(kept.err, "took the layout of standard input into super, in the metadata of slots "
                        "a, b and c alike: 1 partition in 1 group (kept where it lay, with its "
                        "bytes: \"system_a\"); 8.0 KiB free; the geometry as it was, no "
                        "partition's bytes written\n");
    Layout expected = layout_of(whole);
    // Starts from the super before the update, not from the file the tool has just written. The
    // false stands for no wipe, and the three indexes for all of this super's slots.
    update_layout(expected, {0, 1, 2}, form, false, {"super", 65536});
    EXPECT_EQ(layout_of(image()), expected);
    // Holds the result to the old super as well as to the model, so a model that moved the
    // partition would not go unseen.
    EXPECT_EQ(layout_of(image()).slots[0].partitions[0].extents,
              layout_of(whole).slots[0].partitions[0].extents);
    // system_a begins at sector 96, byte 49152, and has 16 sectors, 8192 bytes. Its content must
    // still be the system image's.
    EXPECT_TRUE(image().substr(96 * 512, 8192) == fixture("system.img"));

    // Works on what the last update left; the image is not put again. system_a therefore still has
    // its extent when --wipe takes it away, and free space goes from 8 KiB to 16 KiB.
    ToolRun wiped = super({"update", "/images/super_empty.img", "--wipe"});
    EXPECT_EQ(wiped.status, 0) << describe(wiped);
    EXPECT_EQ(wiped.err, "took the layout of /images/super_empty.img into super exactly (wipe), "
                         "in the metadata of slots a, b and c alike: 1 partition in 1 group, at "
                         "the image's extents; 16.0 KiB free; the geometry as it was, no "
                         "partition's bytes written\n");
    EXPECT_TRUE(layout_of(image()).slots[2].partitions[0].extents.empty());
    // The bytes are still there though no partition places them now: wipe concerns the layout, not
    // the data.
    EXPECT_TRUE(image().substr(96 * 512, 8192) == fixture("system.img"));

    // A layout of its own on the rich super: partitions of the same name and
    // group keep their extents, growing to the image's size; others are
    // placed anew, and those the image lacks are dropped.
    const Layout rich = rich_layout(0);
    // A copy of the rich slot keeps its groups and its block device, which the new partitions
    // point to by index. Only the list of partitions is replaced.
    Metadata build = rich.slots[0];
    // An extent gives its length in sectors, its kind, its first physical sector and its block
    // device. system_a has 96 sectors, 48 KiB, as in the rich super, but starts at 128 here; odm_a
    // and vendor_b have 8 sectors each and lie side by side at 2048 and 2056.
    build.partitions = {{"system_a", kReadonly, 1, {{96, ExtentKind::kLinear, 128, 0}}},
                        {"odm_a", 0, 1, {{8, ExtentKind::kLinear, 2048, 0}}},
                        {"vendor_b", kReadonly, 0, {{8, ExtentKind::kLinear, 2056, 0}}}};
    const EmptyImage built{{4096, 2, 4096}, build};
    vt::write_file("/images/built.img", encode_empty_image(built.geometry, build));
    const std::string rich_bytes = super_image(rich, kRichSize);
    put(rich_bytes);
    ToolRun update = super({"update", "/images/built.img"});
    EXPECT_EQ(update.status, 0) << describe(update);
    EXPECT_EQ(update.err, "took the layout of /images/built.img into super, in the metadata of "
                          "slots a and b alike: 3 partitions in 3 groups (kept where it lay, with "
                          "its bytes: \"system_a\"; placed anew: \"odm_a\" and \"vendor_b\"); "
                          "dropped \"vendor_a\", \"system_b\" and \"product\", their bytes as "
                          "they were; 3.9 MiB free; the geometry as it was, no partition's bytes "
                          "written\n");
    // Without wipe the sectors that the image gives are not simply copied, so the expected extents
    // have to come from the model's merge with the old layout.
    Layout model = rich;
    update_layout(model, {0, 1}, built, false, kPhysical);
    EXPECT_EQ(layout_of(image()), model);
    const uint64_t end = *metadata_end(4096, 2);
    // odm_a and vendor_b get sectors but no content: from byte 28672 on, past the metadata, the
    // super is unchanged.
    EXPECT_TRUE(image().substr(end) == rich_bytes.substr(end));
}

TEST_F(ToolSuper, InitWritesTheMetadataABuildsToolMakesAndOverSoundMetadataOnlyWithForce)
{
    put(std::string(kRichSize, '\0'));
    // The order matters further down: element 2 is the metadata size, which the forced run
    // replaces by its index.
    const std::vector<std::string> args = {"init",
                                           "--metadata-size",
                                           "4K",
                                           "--slots",
                                           "2",
                                           "--alignment",
                                           "64K",
                                           "--group",
                                           "main_a:2M",
                                           "--group",
                                           "main_b:2M",
                                           "--partition",
                                           "system_a:48K:main_a:readonly",
                                           "--partition",
                                           "system_b:48K:main_b:readonly",
                                           "--partition",
                                           "product:4K"};
    ToolRun run = super(args);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "wrote fresh metadata on super, where there was none: copies of 4.0 KiB, 2 "
                       "slots, logical blocks of 4.0 KiB; groups \"default\", \"main_a\" (at most "
                       "2.0 MiB) and \"main_b\" (at most 2.0 MiB); partitions \"system_a\" (48.0 "
                       "KiB), \"system_b\" (48.0 KiB) and \"product\" (4.0 KiB); 3.8 MiB free; no "
                       "partition's bytes written\n");
    // The same request with its sizes worked out: 4K is 4096, 64K is 65536, 2M is 2 << 20. On the
    // command line product names no group, which means "default". That group is not among those
    // requested, yet the tool's summary lists it with them.
    InitRequest request;
    request.metadata_max_size = 4096;
    request.slot_count = 2;
    request.alignment = 65536;
    request.groups = {{"main_a", 0, 2 << 20}, {"main_b", 0, 2 << 20}};
    request.partitions = {{"system_a", 48 << 10, "main_a", true},
                          {"system_b", 48 << 10, "main_b", true},
                          {"product", 4 << 10, "default", false}};
    const Layout made = init_layout(request, kPhysical);
    // Bytes are compared here and not decoded layouts, which also covers the reserved start, both
    // geometries, the backups and the padding between them.
    const std::string area = encode_metadata_area(made.geometry, made.slots);
    EXPECT_TRUE(image().substr(0, area.size()) == area) << "not the writer's bytes of the model";
    // Past the metadata the super must still be all zeros: init places partitions but writes
    // nothing into them.
    EXPECT_TRUE(image().substr(area.size()) == std::string(kRichSize - area.size(), '\0'));

    // The same command again. The first run left sound metadata, so it now needs --force.
    ToolRun again = super(args);
    EXPECT_EQ(again.status, 1) << describe(again);
    std::vector<std::string> forced = args;
    forced.push_back("--force");
    // A different copy size shows that the old geometry was really replaced; with 4K again the
    // result would look the same whether or not anything was written.
    forced[2] = "8K";
    ToolRun over = super(forced);
    EXPECT_EQ(over.status, 0) << describe(over);
    EXPECT_TRUE(
        over.err.starts_with("wrote fresh metadata on super, over sound metadata (--force): "
                             "copies of 8.0 KiB, 2 slots"))
        << over.err;
    EXPECT_EQ(layout_of(image()).geometry.metadata_max_size, 8192u);

    // Damaged metadata needs no --force.
    std::string damaged = image();
    // The geometries lie at 4096 and 8192 whatever the copy size, and offset 20 is in their stored
    // checksum. Both have to be spoiled, because one sound geometry is enough to find the metadata
    // by.
    damaged[4096 + 20] ^= 1;
    damaged[8192 + 20] ^= 1;
    put(damaged);
    ToolRun mended = super(args);
    EXPECT_EQ(mended.status, 0) << describe(mended);
    EXPECT_TRUE(mended.err.starts_with("wrote fresh metadata on super, over damaged metadata: "))
        << mended.err;
    // Going back to copies of 4096 bytes moves the copies, slot 1's primary from 20480 to 16384,
    // so the result must depend on the request alone and on nothing left from the 8K layout.
    EXPECT_EQ(layout_of(image()), made);
}

// 7zz lists and extracts `bytes`'s partitions as slot 0's primary copy
// places them: each partition filled with a pattern of its own first.
void expect_seven_zip_reads(const std::string &bytes, const std::string &tag)
{
    // Adds the step's name to failures in here, which would otherwise point at the same lines for
    // each step.
    SCOPED_TRACE(tag);
    const Layout layout = layout_of(bytes);
    std::map<std::string, std::string> contents;
    // Builds a whole super of the same layout and size and records in `contents` what it put into
    // each partition, by name. Those are the bytes the extracted files are compared with at the
    // end.
    std::string filled = super_image(layout, bytes.size(), &contents);
    // The tool's own metadata, the patterns' data.
    const uint64_t end =
        *metadata_end(layout.geometry.metadata_max_size, layout.geometry.metadata_slot_count);
    // Puts the tool's own bytes back over the metadata the fixture encoded, so 7zz reads what the
    // tool wrote. The same number of bytes goes out as comes in, so the data behind stays where
    // the extents say.
    filled.replace(0, end, bytes.substr(0, end));
    const std::string path = "/tmp/" + tag + ".img";
    vt::write_file(path, filled);
    std::string listing;
    ASSERT_EQ(vt::run_program({kSevenZip, "l", "-slt", path}, &listing), 0) << listing;
    const auto items = seven_zip_items(listing);
    const std::vector<Partition> &partitions = layout.slots[0].partitions;
    // Has to stop on a mismatch, since the loop indexes both lists together. It leaves only this
    // helper; the calling test goes on with its next step.
    ASSERT_EQ(items.size(), partitions.size()) << listing;
    for (size_t i = 0; i < partitions.size(); i++) {
        // A copy, because the list is const and looking up a field with [] may insert it.
        auto item = items[i];
        // 7zz adds .img to the name of a partition that has content and leaves an empty one's name
        // bare; the extraction below looks for its files by the same rule.
        EXPECT_EQ(item["Path"], partitions[i].name + (partitions[i].size() ? ".img" : ""));
        EXPECT_EQ(item["Size"], std::to_string(partitions[i].size()));
        EXPECT_EQ(item["Blocks"], std::to_string(partitions[i].extents.size()));
        EXPECT_EQ(item["Characteristics"], seven_zip_characteristics(partitions[i]));
    }
    const std::string out = "/tmp/" + tag;
    std::string said;
    ASSERT_EQ(vt::run_program({kSevenZip, "x", "-y", "-o" + out, path}, &said), 0) << said;
    // Listing proves only that the metadata can be read. Extracting follows the extents, so a
    // wrong sector or a wrong order of extents shows up as different bytes.
    for (const Partition &partition : partitions) {
        const std::string file = out + "/" + partition.name + (partition.size() ? ".img" : "");
        EXPECT_TRUE(vt::read_file(file) == contents[partition.name]) << file;
    }
}

TEST_F(ToolSuper, SevenZipReadsWhatInitCreateAndResizeWrite)
{
    // 7zz is a program of the host, not a part of the tool, so a machine without it skips the test
    // and does not fail it.
    if (access(kSevenZip, X_OK) != 0)
        GTEST_SKIP() << "needs " << kSevenZip << " (Debian: 7zip)";
    put(std::string(kRichSize, '\0'));
    // The steps build on one another: each works on the super the step before left, and the two
    // resizes cover growing and shrinking.
    const std::vector<std::vector<std::string>> steps = {
        {"init", "--metadata-size", "8K", "--slots", "2", "--alignment", "64K", "--group",
         "main:3M", "--partition", "system_a:256K:main:readonly", "--partition",
         "system_b:256K:main:readonly", "--partition", "vendor_a:64K:main"},
        {"create", "product_a", "128K", "--group", "main"},
        {"resize", "system_a", "1M"},
        {"resize", "vendor_a", "12K"},
    };
    for (const auto &step : steps) {
        ToolRun run = super(step);
        // Stops at the first command that fails, since the later steps name partitions that the
        // earlier ones make.
        ASSERT_EQ(run.status, 0) << describe(run);
        // The loop variable is a reference into the vector, so subtracting the start gives the
        // step's index. It keeps the names apart: the two resizes become resize-2 and resize-3 and
        // do not extract into the same directory.
        expect_seven_zip_reads(image(), step[0] + "-" + std::to_string(&step - steps.data()));
    }
    // Makes sure the steps covered a partition in pieces. If the growth to 1 MiB had stayed in one
    // extent, 7zz would not have been shown to join several.
    EXPECT_EQ(layout_of(image()).slots[0].find_partition("system_a")->extents.size(), 2u);
}

}  // namespace
