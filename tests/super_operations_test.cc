// SPDX-License-Identifier: Apache-2.0
// The operations on the metadata, on the model: where create and resize
// place sectors (the lowest free ones aligned as the block device says,
// growing first in place, then by a further extent; shrinking from the
// end), that space is free only where no slot's metadata holds it, that a
// group's maximum and the device's end are kept (refused with how much is
// free, and nothing changed), what delete frees, resize clearing UPDATED,
// the version kept; update from an image of the empty form with and
// without wipe; init as a build's partition tool makes metadata, down to
// the public super.img.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "failure.h"
#include "logical/super_reader.h"
#include "logical/writer.h"
#include "super_fixtures.h"

namespace {

using namespace vt::super;

// The physical partition handed to nearly all the operations below: 1 MiB is 2048 sectors of 512
// bytes, so sector 2047 is the last that an extent may hold. The refusals of update quote both its
// name and its size, so changing either changes expected messages.
const PhysicalPartition kSuper{"super", 1 << 20};

// Sectors [first, first + count) of block device 0.
Extent at(uint64_t first, uint64_t count) { return {count, ExtentKind::kLinear, first, 0}; }

// A super of 1 MiB (2048 sectors): metadata of 4096 bytes in two slots,
// which ends at sector 56; alignment 64 KiB (128 sectors), so partitions
// begin at sector 128; logical blocks of 4096 bytes (8 sectors); a group
// "main" of at most 256 KiB beside "default".
Layout base()
{
    // The metadata's end is 4096 reserved bytes, two geometry rooms of 4096, and two copies of
    // 4096 for each of the two slots: 12288 + 16384 = 28672 bytes, which is sector 56. The logical
    // block size is left at the request's default.
    InitRequest request;
    request.metadata_max_size = 4096;
    request.slot_count = 2;
    request.alignment = 65536;
    // "default" is not asked for, yet init_layout puts it in ahead of the groups given. It is
    // therefore group 0 and "main" group 1, and later tests that write groups[1] or group_index =
    // 1 rely on that order.
    request.groups = {{"main", 0, 256 << 10}};
    return init_layout(request, kSuper);
}

// One operation held as data, so that a case can list a whole history of them. The defaults suit
// the common step, which acts on both slots and on the group "default"; a deletion has no use for
// the size, nor a resize for the group.
struct Step {
    enum Kind { kCreate, kResize, kDelete } kind;
    std::string name;
    uint64_t size = 0;
    std::vector<uint32_t> slots = {0, 1};
    std::string group = "default";
};

// Hands the step to the operation under test and catches nothing, so a refusal reaches the caller
// as the exception it is. Partitions made here are not read-only; a test that needs the attribute
// calls create_partition itself.
void apply(Layout &layout, const Step &step)
{
    switch (step.kind) {
    case Step::kCreate:
        create_partition(layout, step.slots, {step.name, step.size, step.group, false}, kSuper);
        break;
    case Step::kResize:
        resize_partition(layout, step.slots, step.name, step.size, kSuper);
        break;
    case Step::kDelete:
        delete_partition(layout, step.slots, step.name, kSuper);
        break;
    }
}

Step create(const std::string &name, uint64_t size, std::vector<uint32_t> slots = {0, 1},
            const std::string &group = "default")
{
    return {Step::kCreate, name, size, std::move(slots), group};
}
// The step's group stays "default" even for a partition of "main". That does no harm, as apply()
// does not pass it on: resize_partition finds the group from the partition's own entry.
Step resize(const std::string &name, uint64_t size, std::vector<uint32_t> slots = {0, 1})
{
    return {Step::kResize, name, size, std::move(slots)};
}
Step remove(const std::string &name, std::vector<uint32_t> slots = {0, 1})
{
    return {Step::kDelete, name, 0, std::move(slots)};
}

using Where = std::pair<uint32_t, std::string>;  // a slot and a partition's name

// A case is either a placement, with an empty `refusal` and the extents to look for, or a refusal,
// with no extents. Partitions that a placement leaves out of `extents` are not compared, so a case
// names those that matter to its rule.
struct OperationCase {
    const char *what;
    // The last step is the one the case is about.
    std::vector<Step> steps;
    // After it, these partitions' extents (nullopt: not there); or its
    // refusal, which leaves the layout as it was.
    std::map<Where, std::optional<std::vector<Extent>>> extents;
    // The whole message, compared exactly. Empty means that the last step must succeed, because
    // failure_of gives "" when nothing is thrown.
    std::string refusal;
};
// Each case as the test's listing shows it: its description.
void PrintTo(const OperationCase &test, std::ostream *out) { *out << test.what; }

// Builds a case whose last step must succeed. In the map V{} means a partition that is there with
// no extents, while nullopt means that the slot has no partition of that name.
OperationCase placed(const char *what, std::vector<Step> steps,
                     std::map<Where, std::optional<std::vector<Extent>>> extents)
{
    return {what, std::move(steps), std::move(extents), ""};
}

OperationCase refused(const char *what, std::vector<Step> steps, std::string refusal)
{
    return {what, std::move(steps), {}, std::move(refusal)};
}

// In all of these 8192 bytes are 16 sectors, and a new extent begins at a multiple of 128. So the
// first partition takes 128 to 143, and the next begins at 256, not at 144.
const std::vector<OperationCase> &operation_cases()
{
    using V = std::vector<Extent>;
    // Free space is judged over both slots. In "slots unlike", slot 0's a holds 128 to 255, so
    // slot 1's a, ending at 143, cannot grow in place; b holds 256 and slot 0's new extent 384, so
    // its 176 further sectors begin at 512. Free space also depends on the operation: with a at
    // 128 to 143, a new partition can use 256 to 2047 (1792 sectors, 917504 bytes), while a itself
    // can grow from 144 (1904 sectors, 974848 bytes).
    static const std::vector<OperationCase> cases = {
        placed("created at the lowest aligned free sector", {create("a", 8192)},
               {{{0, "a"}, V{at(128, 16)}}, {{1, "a"}, V{at(128, 16)}}}),
        placed("its size aligned up to the logical block", {create("a", 1)},
               {{{0, "a"}, V{at(128, 8)}}}),
        placed("of size 0, no extents", {create("a", 0)}, {{{0, "a"}, V{}}}),
        placed("the next at the next aligned free sector", {create("a", 8192), create("b", 8192)},
               {{{0, "b"}, V{at(256, 16)}}}),
        placed("into the aligned gap a deletion left",
               {create("a", 8192), create("b", 8192), remove("a"), create("c", 4096)},
               {{{0, "c"}, V{at(128, 8)}}, {{0, "a"}, std::nullopt}}),
        placed("grown in place", {create("a", 8192), resize("a", 65536)},
               {{{0, "a"}, V{at(128, 128)}}}),
        placed(
            "grown in place, then by a further extent",
            {create("a", 8192), create("b", 8192), resize("a", 131072)},
            {{{0, "a"}, V{at(128, 128), at(384, 128)}}, {{1, "a"}, V{at(128, 128), at(384, 128)}}}),
        placed("shrunk from its end",
               {create("a", 8192), create("b", 8192), resize("a", 131072), resize("a", 32768)},
               {{{0, "a"}, V{at(128, 64)}}}),
        placed("shrunk into its last extent",
               {create("a", 8192), create("b", 8192), resize("a", 131072), resize("a", 98304)},
               {{{0, "a"}, V{at(128, 128), at(384, 64)}}}),
        placed("placed past what another slot alone holds",
               {create("x", 8192, {1}), create("y", 8192, {0})},
               {{{0, "y"}, V{at(256, 16)}}, {{1, "y"}, std::nullopt}, {{0, "x"}, std::nullopt}}),
        placed("placed past a partition deleted in one slot only",
               {create("a", 8192), create("b", 8192), remove("a", {0}), create("c", 8192, {0})},
               {{{0, "c"}, V{at(384, 16)}}, {{1, "a"}, V{at(128, 16)}}, {{0, "a"}, std::nullopt}}),
        placed(
            "slots unlike, each grown on its own",
            {create("a", 8192), create("b", 8192), resize("a", 65536, {0}), resize("a", 98304)},
            {{{0, "a"}, V{at(128, 128), at(384, 64)}}, {{1, "a"}, V{at(128, 16), at(512, 176)}}}),
        placed("within its group's maximum",
               {create("g1", 200 << 10, {0, 1}, "main"), create("g2", 56 << 10, {0, 1}, "main")},
               {{{0, "g2"}, V{at(640, 112)}}}),
        refused(
            "refused past its group's maximum",
            {create("g1", 200 << 10, {0, 1}, "main"), create("g2", 100 << 10, {0, 1}, "main")},
            "cannot create \"g2\" of 100.0 KiB (102400 bytes): group \"main\" in slot 0's metadata "
            "has room for 56.0 KiB (57344 bytes) of it (its maximum is 256.0 KiB (262144 bytes), "
            "of which its other partitions use 200.0 KiB (204800 bytes))"),
        refused(
            "a resize refused past its group's maximum",
            {create("g1", 200 << 10, {0, 1}, "main"), resize("g1", 300 << 10)},
            "cannot resize \"g1\" to 300.0 KiB (307200 bytes): group \"main\" in slot 0's metadata "
            "has room for 256.0 KiB (262144 bytes) of it (its maximum is 256.0 KiB (262144 "
            "bytes), of which its other partitions use 0 bytes)"),
        refused("refused past the device's end", {create("a", 8192), create("big", 1 << 20)},
                "cannot create \"big\" of 1.0 MiB (1048576 bytes): 1.0 MiB (1048576 bytes) more is "
                "needed, 896.0 KiB (917504 bytes) is free"),
        refused(
            "a resize refused past the device's end", {create("a", 8192), resize("a", 1 << 20)},
            "cannot resize \"a\" to 1.0 MiB (1048576 bytes): 1016.0 KiB (1040384 bytes) more is "
            "needed, 952.0 KiB (974848 bytes) is free"),
        refused(
            "refused where the name is there", {create("a", 8192), create("a", 4096, {1})},
            "cannot create \"a\" of 4.0 KiB (4096 bytes): slot 1's metadata holds one of that name "
            "already"),
        refused(
            "refused where the group is not", {create("a", 8192, {0, 1}, "none")},
            "cannot create \"a\" of 8.0 KiB (8192 bytes): slot 0's metadata has no group \"none\""),
        refused("refused a name that is none", {create(std::string(36, 'n'), 8192)},
                "cannot create \"" + std::string(36, 'n') +
                    "\" of 8.0 KiB (8192 bytes): the name \"" + std::string(36, 'n') +
                    "\" is longer than 35 bytes"),
        refused("a resize refused where a slot lacks it",
                {create("a", 8192, {0}), resize("a", 4096)},
                "cannot resize \"a\" to 4.0 KiB (4096 bytes): slot 1's metadata has no partition "
                "\"a\""),
        refused("a delete refused where a slot lacks it", {create("a", 8192, {1}), remove("a")},
                "cannot delete \"a\": slot 0's metadata has no partition \"a\""),
        refused("a size too large to align", {create("a", UINT64_MAX)},
                "cannot create \"a\" of 16384.0 PiB (18446744073709551615 bytes): larger than 64 "
                "bits can "
                "count once aligned to the logical block"),
    };
    return cases;
}

class Operation : public ::testing::TestWithParam<OperationCase> {};

// Runs a case's history on a fresh base() and judges its last step alone: by the exact message and
// an unchanged layout if it is refused, otherwise by where the sectors fell.
TEST_P(Operation, PlacesSectorsAsTheRulesSay)
{
    const OperationCase &test = GetParam();
    Layout layout = base();
    // The earlier steps run outside failure_of, so a refusal among them fails the test instead of
    // passing for the one expected.
    for (size_t i = 0; i + 1 < test.steps.size(); i++)
        apply(layout, test.steps[i]);
    // Taken after the preparing steps and before the last one, so that the comparison below
    // catches a refusal that had already changed one slot before it found fault with another.
    const Layout before = layout;
    EXPECT_EQ(failure_of([&] { apply(layout, test.steps.back()); }), test.refusal);
    // A refused case ends here, having no extents to look up; the layout equals the one before the
    // step.
    if (!test.refusal.empty()) {
        EXPECT_EQ(layout, before);
        return;
    }
    for (const auto &[where, extents] : test.extents) {
        const Partition *partition = layout.slots[where.first].find_partition(where.second);
        SCOPED_TRACE("slot " + std::to_string(where.first) + ", " + where.second);
        // Checks presence and absence at once: a nullopt in the case demands a null pointer here.
        // Being an ASSERT, it also stops the test before an empty optional could be dereferenced
        // below.
        ASSERT_EQ(partition != nullptr, extents.has_value());
        if (partition != nullptr) {
            EXPECT_EQ(partition->extents, *extents);
        }
    }
    // Whatever it made, the reader takes back.
    const std::string image = super_image(layout, kSuper.size);
    // The round trip puts the result through the reader's own rules, such as those on overlap,
    // group indices and the block device's end. It compares whole slots, so it also covers
    // partitions that the case did not name.
    MemoryBytes bytes(image, "super");
    EXPECT_EQ(read_super(bytes, "super").slots, layout.slots);
}

// gtest needs names that are unique and made of letters, digits and underscores, hence test_name
// over the description. Two cases described alike would clash.
INSTANTIATE_TEST_SUITE_P(Rules, Operation, ::testing::ValuesIn(operation_cases()),
                         [](const auto &which) { return test_name(which.param.what); });

// Goes through the three minor versions the reader takes, setting each by hand because init_layout
// is not asked for one. The point is that an operation neither raises the version nor drops what
// belongs to it.
TEST(Operations, ResizeClearsUpdatedAndEveryOperationKeepsTheVersion)
{
    for (uint16_t minor = 0; minor <= 2; minor++) {
        SCOPED_TRACE("minor version " + std::to_string(minor));
        Layout layout = base();
        for (Metadata &metadata : layout.slots) {
            metadata.minor = minor;
            // The flags lie at offset 128 of the header, past the end of the 128 bytes that a
            // version 10.0 header has, so the flag is set for minor 2 alone.
            metadata.header_flags = minor == 2 ? kHeaderVirtualAbDevice : 0;
        }
        create_partition(layout, {0, 1}, {"a", 8192, "default", true}, kSuper);
        // UPDATED is not defined in version 10.0, and the reader refuses it there; minor 0 goes
        // through the same operations without it.
        if (minor >= 1) {
            for (Metadata &metadata : layout.slots)
                metadata.partitions[0].attributes |= kUpdated;
        }
        // Growing from 16 to 32 sectors is what must clear UPDATED. The partition was made
        // read-only, so the exact comparison with kReadonly below shows both that the one bit went
        // and that the other stayed.
        resize_partition(layout, {0, 1}, "a", 16384, kSuper);
        // Creating and deleting b passes through the two other operations and leaves "a" as
        // partition 0, where the checks below look for it.
        create_partition(layout, {0, 1}, {"b", 4096, "main", false}, kSuper);
        delete_partition(layout, {0, 1}, "b", kSuper);
        for (const Metadata &metadata : layout.slots) {
            EXPECT_EQ(metadata.minor, minor);
            EXPECT_EQ(metadata.header_flags, minor == 2 ? kHeaderVirtualAbDevice : 0u);
            EXPECT_EQ(metadata.partitions[0].attributes, kReadonly);
        }
    }
}

TEST(Operations, AGroupPastItsMaximumMayStillSeeAPartitionShrink)
{
    // As another tool may leave it: a group holding more than its maximum.
    Layout layout = base();
    create_partition(layout, {0, 1}, {"g1", 200 << 10, "main", false}, kSuper);
    // The maximum is lowered behind the operations' back, after g1 took 200 KiB, since
    // create_partition would have refused a partition larger than its group allows.
    for (Metadata &metadata : layout.slots)
        metadata.groups[1].maximum_size = 100 << 10;
    // Growing by as little as 4 KiB is refused. The room reported is the whole 100 KiB maximum,
    // because it counts what the group's other partitions use, here nothing, and leaves out g1's
    // own 200 KiB.
    EXPECT_EQ(failure_of([&] {
                  resize_partition(layout, {0, 1}, "g1", 204 << 10, kSuper);
              }),
              "cannot resize \"g1\" to 204.0 KiB (208896 bytes): group \"main\" in slot 0's "
              "metadata has room for 100.0 KiB (102400 bytes) of it (its maximum is 100.0 KiB "
              "(102400 bytes), of which its other partitions use 0 bytes)");
    // At 144 KiB the group still holds more than its 100 KiB, so this passes only if a shrinking
    // resize is not held to the maximum.
    resize_partition(layout, {0, 1}, "g1", 144 << 10, kSuper);
    EXPECT_EQ(layout.slots[0].find_partition("g1")->size(), 144u << 10);
}

TEST(Operations, InitMakesWhatTheBuildsPartitionToolMade)
{
    // make_super_images.sh: --metadata-size=4096 --metadata-slots=3
    // --partition=system_a:readonly --alignment=16384, of system.img's size.
    InitRequest request;
    // With three slots the metadata ends at 12288 + 3 * 2 * 4096 = 36864 bytes, sector 72. An
    // alignment of 16384 bytes is 32 sectors, so the first aligned sector past it is 96, where the
    // public image has system_a.
    request.metadata_max_size = 4096;
    request.slot_count = 3;
    request.alignment = 16384;
    request.partitions = {{"system_a", 8192, "default", true}};
    const Layout layout = init_layout(request, {"super", 65536});
    const std::string super = fixture("super.img");
    MemoryBytes bytes(super, "super.img");
    const Super read = read_super(bytes, "super");
    // The layout is compared as the model first, where a difference is printed field by field, and
    // then as bytes, which also covers checksums, padding and the reserved start. The 36864 bytes
    // are the whole area before the partitions' data.
    EXPECT_EQ(layout.geometry, read.geometry);
    EXPECT_EQ(layout.slots, read.slots);
    EXPECT_TRUE(encode_metadata_area(layout.geometry, layout.slots) == super.substr(0, 36864));
}

// Each partition begins at a sector that is 8 past a multiple of 128, as the alignment of 65536
// bytes and its offset of 4096 ask. So a is at 136 and b, after a's end at 151, at 264 = 2 * 128 +
// 8.
TEST(Operations, InitAlignsAsAskedAndRefusesWhatCannotBe)
{
    InitRequest request;
    request.metadata_max_size = 4096;
    request.slot_count = 2;
    request.alignment = 65536;
    request.alignment_offset = 4096;
    // Naming "default" gives the group that init makes anyway a maximum, and does not add a second
    // one. A maximum of 0 means no limit: "main" has 0 here and still takes the 8192 bytes of b.
    request.groups = {{"default", 0, 1 << 19}, {"main", 0, 0}};
    request.partitions = {{"a", 8192, "default", false}, {"b", 8192, "main", true}};
    Layout layout = init_layout(request, kSuper);
    const Metadata &metadata = layout.slots[0];
    // The first sector s with s % 128 == 8 past the metadata's 56.
    EXPECT_EQ(metadata.block_devices[0].first_logical_sector, 136u);
    EXPECT_EQ(metadata.groups, (std::vector<Group>{{"default", 0, 1 << 19}, {"main", 0, 0}}));
    EXPECT_EQ(metadata.partitions, (std::vector<Partition>{{"a", 0, 0, {at(136, 16)}},
                                                           {"b", kReadonly, 1, {at(264, 16)}}}));
    EXPECT_EQ(layout.slots[1], metadata);

    // Changes a copy of the request, so one refusal's change does not reach the next. The first
    // call changes nothing and must succeed, which ties each later message to its own change.
    auto refusal = [&](const std::function<void(InitRequest &)> &change, uint64_t size = 1 << 20) {
        InitRequest changed = request;
        change(changed);
        return failure_of([&] { init_layout(changed, {"super", size}); });
    };
    EXPECT_EQ(refusal([](InitRequest &) {}), "");
    EXPECT_EQ(refusal([](InitRequest &r) { r.metadata_max_size = 1000; }),
              "cannot make metadata: metadata_max_size 1000 is not a whole number of 512-byte "
              "sectors");
    // Two sizes that fail for different reasons: 20480 bytes end before the metadata does at
    // 28672, while 65536 hold the metadata but end before sector 136, byte 69632, where the first
    // partition could begin.
    EXPECT_EQ(refusal([](InitRequest &) {}, 20480),
              "cannot make metadata: metadata_max_size 4096 in 2 slots ends at byte 28672, past "
              "the partition's end at 20480");
    EXPECT_EQ(refusal([](InitRequest &) {}, 65536),
              "cannot make metadata: \"super\" (64.0 KiB (65536 bytes)) has no room left past its "
              "metadata");
    EXPECT_EQ(refusal([](InitRequest &r) {
                  r.groups.push_back({"main", 0, 0});
              }),
              "cannot make metadata: group \"main\" is given twice (groups 1 and 2)");
    // b would be placed after a, from sector 264 on: 2048 - 264 = 1784 sectors, the 913408 bytes
    // the message calls free.
    EXPECT_EQ(refusal([](InitRequest &r) { r.partitions[1].size = 2 << 20; }),
              "cannot create \"b\" of 2.0 MiB (2097152 bytes): 2.0 MiB (2097152 bytes) more is "
              "needed, 892.0 KiB (913408 bytes) is free");
    EXPECT_EQ(refusal([](InitRequest &r) { r.partitions[0].group = "other"; }),
              "cannot create \"a\" of 8.0 KiB (8192 bytes): slot 0's metadata has no group "
              "\"other\"");
}

// An image of the empty form, as a build makes it for this super: the
// base's groups and block device, and these partitions (each of its size,
// placed by init as the build's tool would).
EmptyImage image_of(const std::vector<NewPartition> &partitions, uint64_t device_size = 1 << 20)
{
    // Must ask for the same geometry and groups as base(), since the updates below put the result
    // over a layout that base() made. An image holds one slot's metadata, so slot 0's is taken.
    InitRequest request;
    request.metadata_max_size = 4096;
    request.slot_count = 2;
    request.alignment = 65536;
    request.groups = {{"main", 0, 256 << 10}};
    request.partitions = partitions;
    Layout layout = init_layout(request, {"super", device_size});
    return {layout.geometry, layout.slots[0]};
}

// The image's system_a is placed at sector 128, where "old" lies. Wiping must therefore let go of
// the old partitions in both slots before the image's extents are taken, or the two would collide.
TEST(Operations, UpdateWithWipeTakesExactlyTheImagesLayout)
{
    Layout layout = base();
    create_partition(layout, {0, 1}, {"old", 8192, "default", false}, kSuper);
    const EmptyImage image =
        image_of({{"system_a", 16384, "main", true}, {"system_b", 0, "main", true}});
    update_layout(layout, {0, 1}, image, true, kSuper);
    EXPECT_EQ(layout.slots, std::vector<Metadata>(2, image.metadata));
    EXPECT_EQ(layout.slots[0].partitions[0].extents, (std::vector<Extent>{at(128, 32)}));
}

TEST(Operations, UpdateWithoutWipeKeepsTheDataOfWhatItKeeps)
{
    Layout layout = base();
    // These three land at sectors 128, 256 and 384, with 16 sectors each, and the expectations
    // below are counted from there.
    create_partition(layout, {0, 1}, {"a", 8192, "default", false}, kSuper);
    create_partition(layout, {0, 1}, {"b", 8192, "main", false}, kSuper);
    create_partition(layout, {0, 1}, {"c", 8192, "default", false}, kSuper);
    // a stays in its group, b moves to another, c goes, d comes.
    const EmptyImage image = image_of(
        {{"a", 0, "default", true}, {"b", 0, "default", false}, {"d", 16384, "default", false}});
    // The image gives a no size, yet a keeps its 16 sectors: without wipe, a smaller size in the
    // image does not shrink what is kept. Letting go of b's and c's sectors before placing d is
    // what frees 256 to 287 for its 32 sectors.
    update_layout(layout, {0, 1}, image, false, kSuper);
    const Metadata &slot = layout.slots[0];
    EXPECT_EQ(layout.slots[1], slot);
    ASSERT_EQ(slot.partitions.size(), 3u);
    // a keeps its extents (and takes the image's attributes).
    EXPECT_EQ(slot.partitions[0], (Partition{"a", kReadonly, 0, {at(128, 16)}}));
    // b, in another group, is the image's: of its size, none.
    EXPECT_EQ(slot.partitions[1], (Partition{"b", 0, 0, {}}));
    // d takes the lowest aligned sectors no slot holds any longer.
    EXPECT_EQ(slot.partitions[2], (Partition{"d", 0, 0, {at(256, 32)}}));
    EXPECT_EQ(slot.groups, image.metadata.groups);

    // Larger in the image, a kept partition grows to the image's size.
    const EmptyImage larger = image_of({{"a", 32768, "default", true}});
    // 32768 bytes are 64 sectors. The earlier extent of 16 grows in place from 128, so the data at
    // its start stays where it was.
    update_layout(layout, {0, 1}, larger, false, kSuper);
    EXPECT_EQ(layout.slots[0].partitions[0].extents, (std::vector<Extent>{at(128, 64)}));
}

TEST(Operations, UpdateWithoutWipeKeepsOnlyWhatTheNewDeviceHolds)
{
    Layout layout = base();
    create_partition(layout, {0, 1}, {"a", 8192, "default", false}, kSuper);
    // First a grows in place to 128 to 383, then b takes 384 to 399. The second growth of 64
    // sectors finds b in the way and goes to the next aligned sector, 512. That gives a one extent
    // on each side of sector 500.
    resize_partition(layout, {0, 1}, "a", 131072, kSuper);
    create_partition(layout, {0, 1}, {"b", 8192, "default", false}, kSuper);
    resize_partition(layout, {0, 1}, "a", 163840, kSuper);
    ASSERT_EQ(layout.slots[0].find_partition("a")->extents,
              (std::vector<Extent>{at(128, 256), at(512, 64)}));
    // A block device that ends at sector 500: a keeps its first extent.
    EmptyImage image = image_of({{"a", 0, "default", false}}, 500 * 512);
    // The second extent, 512 to 575, lies past the new block device's end and is dropped whole,
    // although super itself, at 2048 sectors, would still hold it.
    update_layout(layout, {0, 1}, image, false, kSuper);
    EXPECT_EQ(layout.slots[0].partitions[0].extents, (std::vector<Extent>{at(128, 256)}));
}

TEST(Operations, UpdateRefusesWhatCannotGoToThisSuper)
{
    Layout layout = base();
    create_partition(layout, {0, 1}, {"a", 8192, "default", false}, kSuper);
    // Each refusal leaves the layout as it was.
    auto refusal = [&](const EmptyImage &image, bool wipe, std::vector<uint32_t> slots = {0, 1}) {
        const Layout before = layout;
        std::string said = failure_of([&] { update_layout(layout, slots, image, wipe, kSuper); });
        EXPECT_EQ(layout, before);
        return said;
    };
    EXPECT_EQ(refusal(image_of({}, 2 << 20), true),
              "the image's layout cannot go to \"super\": block device \"super\": its size of "
              "2097152 bytes is larger than the partition's 1048576");
    // The image is filled by hand, as the refusal wanted is that of the encoded size: a header of
    // 128 bytes, 80 partitions of 52, 2 groups of 48 and a block device of 64 make 4448, more than
    // 4096.
    EmptyImage crowded = image_of({});
    for (int i = 0; crowded.metadata.partitions.size() < 80; i++) {
        std::string name = "p";
        name += std::to_string(i);
        crowded.metadata.partitions.push_back({name, 0, 0, {}});
    }
    EXPECT_EQ(refusal(crowded, false),
              "the metadata (80 partitions, 0 extents, 2 groups) takes 4448 bytes, more than the "
              "4096 of metadata_max_size");
    // In one slot, wiped: its layout may not fall on the other slot's a.
    EXPECT_EQ(refusal(image_of({{"z", 8192, "default", false}}), true, {1}),
              "cannot take the image's layout: its \"z\" would overlap \"a\" of slot 0's metadata");
    // Kept data past its group's new maximum.
    EmptyImage small_group = image_of({{"a", 0, "main", false}});
    // The image's group is made smaller than a's 8192 bytes after init, and a is moved into "main"
    // in both slots. Without that move a would change groups, its data would be dropped, and there
    // would be nothing to exceed the maximum.
    small_group.metadata.groups[1].maximum_size = 4096;
    layout.slots[0].find_partition("a")->group_index = 1;
    layout.slots[1].find_partition("a")->group_index = 1;
    EXPECT_EQ(refusal(small_group, false),
              "cannot take the image's layout: keeping the data of slot 0's metadata, group "
              "\"main\" would hold 8.0 KiB (8192 bytes), more than its maximum of 4.0 KiB (4096 "
              "bytes) (update with wipe to drop it)");
}

// The image stands for one slot, and its geometry says how many slots to make of it, here three
// alike.
TEST(Operations, AnImagesLayoutForASuperWithNone)
{
    const std::string empty = fixture("super_empty.img");
    MemoryBytes bytes(empty, "super_empty.img");
    const EmptyImage image = read_empty_image(bytes, "super");
    const Layout layout = layout_from_image(image, {"super", 65536});
    EXPECT_EQ(layout.geometry, image.geometry);
    EXPECT_EQ(layout.slots, std::vector<Metadata>(3, image.metadata));
    // Two partitions too small in different ways: 32768 bytes end before the metadata at 36864,
    // while 40960 hold the metadata but not the 65536 bytes that the image's block device claims.
    EXPECT_EQ(failure_of([&] {
                  layout_from_image(image, {"super", 32768});
              }),
              "the image's layout cannot go to \"super\": metadata_max_size 4096 in 3 slots ends "
              "at byte 36864, past the partition's end at 32768");
    EXPECT_EQ(failure_of([&] {
                  layout_from_image(image, {"super", 40960});
              }),
              "the image's layout cannot go to \"super\": block device \"super\": its size of "
              "65536 bytes is larger than the partition's 40960");
}

}  // namespace
