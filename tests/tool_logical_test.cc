// SPDX-License-Identifier: Apache-2.0
// The logical partitions inside super, named like any partition in every
// command, run as a user runs the tool: supers made with the project's own
// writer (two slots, a slot-suffixed partition placed differently in each,
// a partition of two extents, a zero extent) in an image given as super,
// in a GPT disk that sgdisk makes with a super partition, and as the
// machine's own super in the sandbox. Each write is compared with the
// whole super or disk before it, so that not one byte outside the
// partition's extent changes; Debian's 7zz reads what was written. Names
// with the current slot's suffix, a name both physical and logical, super
// without metadata, damaged metadata with the backup used and with both
// copies bad, the locks between a writer of super and of its logical
// partitions, partitions of several extents refused where one device is
// needed and zero extents where they would be written, and
// the listing. Nothing is left attached.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logical/operations.h"
#include "logical/writer.h"
#include "sandbox.h"
#include "super_fixtures.h"
#include "super_place.h"
#include "tool_support.h"

namespace {

namespace lp = varnel::tool::logical;
using json = nlohmann::json;
using vt::describe;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kSector = 512;
constexpr uint64_t kSuperSize = 8 * MiB;
// Where slot 1 keeps its own copy of "product".
constexpr uint64_t kSlotBProductSector = 6 * MiB / kSector;

// The GPT disk: boot_a, super and misc at starts of their own, in sectors.
constexpr uint64_t kBootStart = 2048, kSuperStart = 4096, kMiscStart = 20480;
constexpr uint64_t kDiskSize = 12 * MiB;

bool found(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// How slot `slot` names a partition of its metadata.
std::string listed_name(const lp::Partition &partition, uint32_t slot)
{
    return partition.has(lp::kSlotSuffixed) ? partition.name + lp::slot_suffix(slot)
                                            : partition.name;
}

// The board's super: system_a (2 MiB, one extent), vendor_a (grown past
// product into a second extent), product (SLOT_SUFFIXED, elsewhere in
// slot 1), blank_a (a zero extent alone), all in "default".
lp::Layout board()
{
    lp::InitRequest request;
    request.metadata_max_size = 4096;
    request.slot_count = 2;
    request.partitions = {{"system_a", 2 * MiB}, {"vendor_a", 256 * KiB}, {"product", 128 * KiB}};
    const lp::PhysicalPartition physical{"super", kSuperSize};
    lp::Layout layout = lp::init_layout(request, physical);
    lp::resize_partition(layout, lp::every_slot(layout), "vendor_a", 512 * KiB, physical);
    for (lp::Metadata &slot : layout.slots) {
        slot.find_partition("product")->attributes |= lp::kSlotSuffixed;
        slot.partitions.push_back({"blank_a", 0, 0, {{128, lp::ExtentKind::kZero, 0, 0}}});
    }
    layout.slots[1].find_partition("product")->extents = {
        {256, lp::ExtentKind::kLinear, kSlotBProductSector, 0}};
    return layout;
}

// A whole super of `layout`: its metadata, then bytes of a pattern of
// their own everywhere, each extent's by where it lies (so that an extent
// both slots share holds one set); each partition's bytes, as listed in
// either slot, into `contents`.
std::string super_bytes(const lp::Layout &layout, std::map<std::string, std::string> *contents)
{
    std::string image = lp::encode_metadata_area(layout.geometry, layout.slots);
    image += vt::pattern(kSuperSize - image.size(), 77);
    for (uint32_t slot = 0; slot < layout.slots.size(); slot++) {
        for (const lp::Partition &partition : layout.slots[slot].partitions) {
            std::string bytes;
            for (const lp::Extent &extent : partition.extents) {
                const size_t length = extent.num_sectors * kSector;
                if (extent.kind == lp::ExtentKind::kZero) {
                    bytes += std::string(length, '\0');
                    continue;
                }
                const std::string piece =
                    vt::pattern(length, 1000 + static_cast<unsigned>(extent.physical_sector));
                image.replace(extent.physical_sector * kSector, length, piece);
                bytes += piece;
            }
            (*contents)[listed_name(partition, slot)] = bytes;
        }
    }
    return image;
}

// The one linear extent of slot `slot`'s `name`: its first byte in super and
// its length.
std::pair<uint64_t, uint64_t> extent_of(const lp::Layout &layout, const std::string &name,
                                        uint32_t slot = 0)
{
    const lp::Partition *partition = layout.slots[slot].find_partition(name);
    EXPECT_NE(partition, nullptr) << name;
    EXPECT_EQ(partition->extents.size(), 1u) << name;
    return {partition->extents[0].physical_sector * kSector,
            partition->extents[0].num_sectors * kSector};
}

// Bytes of a pattern of `seed` with a stretch of zeros in their middle,
// which a write leaves as holes or discards rather than writes.
std::string image_bytes(size_t length, unsigned seed)
{
    std::string bytes = vt::pattern(length, seed);
    std::fill(bytes.begin() + static_cast<long>(length / 4),
              bytes.begin() + static_cast<long>(length / 2), '\0');
    return bytes;
}

// Where `after` differs from `before` outside [at, at + length), or "".
std::string changed_outside(const std::string &before, const std::string &after, uint64_t at,
                            uint64_t length)
{
    if (before.size() != after.size())
        return "the size changed from " + std::to_string(before.size()) + " to " +
               std::to_string(after.size());
    for (size_t i = 0; i < before.size(); i++) {
        if ((i < at || i >= at + length) && before[i] != after[i])
            return "byte " + std::to_string(i) + " changed";
    }
    return "";
}

bool becomes_locked(const std::string &path)
{
    for (int i = 0; i < 1000 && !vt::locked(path); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return vt::locked(path);
}

// A FIFO at `path` for a varnel to read its image from, open at both ends
// (so that neither waits for the other): its writing end.
vt::UniqueFd fifo_at(const std::string &path)
{
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return vt::UniqueFd(open(path.c_str(), O_RDWR | O_CLOEXEC));
}

void feed(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// A varnel's image fed through a FIFO that much at first: enough for it to
// tell the image's kind and go on to lock what it writes, then wait for
// the rest.
constexpr size_t kFirstFed = 4096;

class ToolLogical : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        for (const char *tool : {"/usr/sbin/sgdisk", "/usr/bin/cmp"}) {
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << "needs " << tool << " (Debian: gdisk, diffutils)";
        }
        layout = board();
        super = super_bytes(layout, &contents);
    }
    void TearDown() override
    {
        while (umount2("/images/mnt", MNT_DETACH) == 0) {
        }
        for (const std::string &path : made_)
            EXPECT_EQ(vt::loops_over(path), std::vector<int>())
                << "loop devices left over " << path;
    }

    std::string made(const std::string &path, const std::string &bytes)
    {
        vt::write_file(path, bytes);
        made_.push_back(path);
        return path;
    }
    // super as an image file (not /images/super.img, the machine's super
    // in the sandbox).
    std::string super_file(const std::string &bytes)
    {
        return made("/images/given-super.img", bytes);
    }
    // A GPT disk with boot_a, super (holding `super_bytes`, 8 MiB) and
    // misc; `super_name` names the second partition.
    std::string gpt_disk(const std::string &bytes, const std::string &super_name = "super",
                         const std::vector<std::string> &more = {})
    {
        const std::string path = "/images/disk.img";
        std::vector<std::string> table = {
            "-n1:" + std::to_string(kBootStart) + ":+1M",  "-c1:boot_a",
            "-n2:" + std::to_string(kSuperStart) + ":+8M", "-c2:" + super_name,
            "-n3:" + std::to_string(kMiscStart) + ":+1M",  "-c3:misc"};
        table.insert(table.end(), more.begin(), more.end());
        EXPECT_EQ(vt::make_gpt_disk(path, kDiskSize, table), "");
        vt::write_range(path, kSuperStart * kSector, bytes);
        made_.push_back(path);
        return path;
    }

    using Place = vt::SuperPlace;
    std::vector<Place> places()
    {
        return {
            {"an image of super",
             {"--image", "super=/images/given-super.img"},
             super_file(super),
             0},
            {"a disk's super",
             {"--disk", "/images/disk.img"},
             gpt_disk(super),
             kSuperStart * kSector},
        };
    }

    // Writes system_a with bytes of `seed` as the machine has it, and checks
    // `file`, in which super begins at `super_at`: those bytes in the
    // partition's extent, every other byte as before, product_a as it was.
    // What `file` holds after.
    std::string write_system_a(const std::string &file, uint64_t super_at, unsigned seed)
    {
        const std::string before = vt::read_file(file);
        const auto [at, length] = extent_of(layout, "system_a");
        const std::string image = made("/images/system.img", image_bytes(length, seed));
        ToolRun written = run_tool({"write", "system_a", image});
        EXPECT_EQ(written.status, 0) << describe(written);
        const std::string after = vt::read_file(file);
        EXPECT_EQ(changed_outside(before, after, super_at + at, length), "");
        EXPECT_TRUE(after.substr(super_at + at, length) == image_bytes(length, seed));
        ToolRun read = run_tool({"read", "product_a", "/images/product.img"});
        EXPECT_EQ(read.status, 0) << describe(read);
        EXPECT_TRUE(vt::read_file("/images/product.img") == contents["product_a"]);
        return after;
    }

    lp::Layout layout;
    std::string super;
    std::map<std::string, std::string> contents;
    std::vector<std::string> made_;
};

// A partition of one extent, by name, through an image given as super and
// through a disk's super: write, read, verify and erase it, and nothing
// outside its extent changes.
TEST_F(ToolLogical, AOneExtentPartitionIsWrittenReadVerifiedAndErasedInsideItsExtent)
{
    const auto [at, length] = extent_of(layout, "system_a");
    const std::string image = made("/images/system.img", image_bytes(length, 5));
    for (const Place &place : places()) {
        SCOPED_TRACE(place.what);
        auto tool = [&](const std::vector<std::string> &args) { return place.run(args); };
        const std::string before = vt::read_file(place.file);
        const uint64_t extent = place.super_at + at;

        ToolRun written = tool({"write", "system_a", image});
        ASSERT_EQ(written.status, 0) << describe(written);
        std::string after = vt::read_file(place.file);
        EXPECT_EQ(changed_outside(before, after, extent, length), "");
        EXPECT_TRUE(after.compare(extent, length, image_bytes(length, 5)) == 0);

        ToolRun read = tool({"read", "system_a", "/images/back.img"});
        ASSERT_EQ(read.status, 0) << describe(read);
        EXPECT_TRUE(vt::read_file("/images/back.img") == image_bytes(length, 5));
        ToolRun same = tool({"verify", "system_a", image});
        EXPECT_EQ(same.status, 0) << describe(same);
        const std::string other = made("/images/other.img", vt::pattern(length, 6));
        ToolRun differs = tool({"verify", "system_a", other});
        EXPECT_EQ(differs.status, 1) << describe(differs);
        EXPECT_TRUE(found(differs.err, "system_a differs from")) << describe(differs);

        ToolRun erased = tool({"erase", "system_a"});
        ASSERT_EQ(erased.status, 0) << describe(erased);
        after = vt::read_file(place.file);
        EXPECT_EQ(changed_outside(before, after, extent, length), "");
        EXPECT_TRUE(after.substr(extent, length) == std::string(length, '\0'));

        // The rest of super as it was: its other partitions read as before.
        ToolRun product = tool({"read", "product_a", "/images/product.img"});
        ASSERT_EQ(product.status, 0) << describe(product);
        EXPECT_TRUE(vt::read_file("/images/product.img") == contents["product_a"]);
    }
}

// Debian's 7zz reads super's metadata and extracts its partitions through
// their extents: it finds what the tool wrote where the tool wrote it.
TEST_F(ToolLogical, SevenZipExtractsWhatTheToolWrote)
{
    if (access("/usr/bin/7zz", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/7zz (Debian: 7zip)";
    const auto [at, length] = extent_of(layout, "system_a");
    super_file(super);
    const std::string image = made("/images/system.img", vt::pattern(length, 8));
    ToolRun written =
        run_tool({"--image", "super=/images/given-super.img", "write", "system_a", image});
    ASSERT_EQ(written.status, 0) << describe(written);
    ASSERT_EQ(
        vt::run_program({"/usr/bin/7zz", "x", "-y", "-o/images/out", "/images/given-super.img"}),
        0);
    EXPECT_TRUE(vt::read_file("/images/out/system_a.img") == vt::pattern(length, 8));
    EXPECT_TRUE(vt::read_file("/images/out/product.img") == contents["product_a"]);
}

// format and mount reach a partition of one extent through a loop device
// bounded by it, in an image of super, a disk's super and the machine's:
// its file system lies inside the extent, and a file written in it is there
// when it is mounted again.
TEST_F(ToolLogical, AOneExtentPartitionIsFormattedAndMountedInsideItsExtent)
{
    if (access("/usr/sbin/mke2fs", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/mke2fs (Debian: e2fsprogs)";
    const auto [at, length] = extent_of(layout, "system_a");
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    // The machine's own super too, whose mounts are made in the tool's
    // root, as an image's are.
    std::vector<Place> all = places();
    const vt::LoopDevice &machine_super = sandbox.add_loop_partition("super", kSuperSize);
    vt::write_file(machine_super.backing(), super);
    all.push_back({"the machine's super", {}, machine_super.backing(), 0});
    for (const Place &place : all) {
        SCOPED_TRACE(place.what);
        auto tool = [&](const std::vector<std::string> &args) { return place.run(args); };
        const std::string before = vt::read_file(place.file);
        const uint64_t extent = place.super_at + at;
        ToolRun formatted = tool({"format", "system_a"});
        ASSERT_EQ(formatted.status, 0) << describe(formatted);
        std::string after = vt::read_file(place.file);
        EXPECT_EQ(changed_outside(before, after, extent, length), "");
        // The ext file systems' magic, 0xEF53, at byte 1080 of the partition.
        EXPECT_EQ(after.substr(extent + 1080, 2), std::string("\x53\xEF", 2));

        ToolRun wrote = tool({"mount", "system_a", "/images/mnt", "--", "/bin/sh", "-c",
                              "echo held > /images/mnt/greeting"});
        ASSERT_EQ(wrote.status, 0) << describe(wrote);
        ToolRun shown = tool({"mount", "system_a", "/images/mnt", "--read-only", "--", "/bin/cat",
                              "/images/mnt/greeting"});
        ASSERT_EQ(shown.status, 0) << describe(shown);
        EXPECT_TRUE(found(shown.out, "held\n")) << describe(shown);
        EXPECT_EQ(changed_outside(before, vt::read_file(place.file), extent, length), "");
    }
}

// A slot-suffixed partition whose name has no suffix is named with the
// suffix of the slot whose metadata is read: slot 0 (_a) without A/B
// metadata in misc, the running slot's where misc has it.
TEST_F(ToolLogical, ASlotSuffixedPartitionTakesTheSuffixOfTheSlotRunning)
{
    const std::string file = super_file(super);
    const std::string misc = made("/images/misc.img", std::string(MiB, '\0'));
    const std::vector<std::string> given = {"--image", "super=" + file, "--image", "misc=" + misc};
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), given.begin(), given.end());
        return run_tool(args);
    };
    struct Case {
        const char *what;
        std::vector<std::string> slots;  // what makes misc's A/B metadata
        std::string name, other;
        unsigned slot;
    };
    const std::vector<Case> cases = {
        {"misc without A/B metadata: slot 0", {}, "product_a", "product_b", 0},
        {"slot a running", {"slots", "init"}, "product_a", "product_b", 0},
        {"slot b set active, not booted yet",
         {"slots", "set-active", "b"},
         "product_b",
         "product_a",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.slots.empty()) {
            ToolRun slots = tool(c.slots);
            ASSERT_EQ(slots.status, 0) << describe(slots);
        }
        ToolRun read = tool({"read", c.name, "/images/product.img"});
        ASSERT_EQ(read.status, 0) << describe(read);
        EXPECT_TRUE(vt::read_file("/images/product.img") == contents[c.name]);
        ToolRun other = tool({"read", c.other, "/images/none.img"});
        EXPECT_EQ(other.status, 1) << describe(other);
        EXPECT_TRUE(found(other.err, "no partition named " + c.other)) << describe(other);
        ToolRun listed = tool({"partitions", "--json"});
        ASSERT_EQ(listed.status, 0) << describe(listed);
        bool seen = false;
        for (const json &row : json::parse(listed.out)) {
            if (row.value("location", "") != "logical in super")
                continue;
            EXPECT_EQ(row["metadata_slot"], c.slot);
            seen |= row["name"] == c.name;
        }
        EXPECT_TRUE(seen) << listed.out;
    }
    // The other slot's copy of product was never touched.
    EXPECT_TRUE(vt::read_file(file) == super);
}

// A name that is both a partition of the disk and a logical partition is
// refused as ambiguous, naming both, before anything is written.
TEST_F(ToolLogical, ANameBothPhysicalAndLogicalIsRefused)
{
    const std::string disk = gpt_disk(super, "super", {"-n4:22528:+512K", "-c4:system_a"});
    const std::string before = vt::read_file(disk);
    const std::string image = made("/images/system.img", vt::pattern(256 * KiB, 3));
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"write", "system_a", image},
                                               {"read", "system_a", "/images/back.img"},
                                               {"erase", "system_a"}}) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> args = {"--disk", disk};
        args.insert(args.end(), command.begin(), command.end());
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_TRUE(found(run.err, "system_a names both partition 4 of disk " + disk +
                                       " and logical partition system_a in super"))
            << describe(run);
    }
    EXPECT_TRUE(vt::read_file(disk) == before);
    EXPECT_NE(access("/images/back.img", F_OK), 0);
    ToolRun listed = run_tool({"--disk", disk, "partitions"});
    EXPECT_EQ(listed.status, 0) << describe(listed);
    EXPECT_TRUE(found(listed.err, "system_a names both a logical partition in super and another "
                                  "partition: a command that names it is refused"))
        << describe(listed);
    // A program given every partition could not tell them apart.
    ToolRun program = run_tool({"--disk", disk, "exec", "--", "/bin/true"});
    EXPECT_EQ(program.status, 1) << describe(program);
    EXPECT_TRUE(found(program.err, "a program given every partition could not tell them apart"))
        << describe(program);
}

// super itself is written whatever its metadata holds, even a partition
// that took its name: that is how the metadata is mended.
TEST_F(ToolLogical, SuperIsWrittenEvenWhereALogicalPartitionTookItsName)
{
    lp::Layout taken = layout;
    for (lp::Metadata &slot : taken.slots)
        slot.find_partition("blank_a")->name = "super";
    std::map<std::string, std::string> unused;
    const std::string file = super_file(super_bytes(taken, &unused));
    const std::string whole = made("/images/whole.img", super);
    ToolRun listed = run_tool({"--image", "super=" + file, "partitions"});
    EXPECT_EQ(listed.status, 0) << describe(listed);
    EXPECT_TRUE(found(listed.err, "super names both a logical partition in super and another "
                                  "partition"))
        << describe(listed);
    ToolRun written = run_tool({"--image", "super=" + file, "write", "super", whole});
    EXPECT_EQ(written.status, 0) << describe(written);
    EXPECT_TRUE(vt::read_file(file) == super);
}

// A super of zeros, as on a fresh device, holds no logical partitions:
// every other partition is as it was.
TEST_F(ToolLogical, ASuperWithoutMetadataHoldsNoLogicalPartitions)
{
    const std::string disk = gpt_disk(std::string(kSuperSize, '\0'));
    ToolRun listed = run_tool({"--disk", disk, "partitions"});
    EXPECT_EQ(listed.status, 0) << describe(listed);
    EXPECT_FALSE(found(listed.out, "logical in super")) << describe(listed);
    EXPECT_EQ(listed.err, "");
    const std::string boot = made("/images/boot.img", vt::pattern(MiB, 4));
    ToolRun written = run_tool({"--disk", disk, "write", "boot_a", boot});
    EXPECT_EQ(written.status, 0) << describe(written);
    EXPECT_TRUE(vt::read_range(disk, kBootStart * kSector, MiB) == vt::pattern(MiB, 4));
    ToolRun read = run_tool({"--disk", disk, "read", "system_a", "/images/back.img"});
    EXPECT_EQ(read.status, 1) << describe(read);
    EXPECT_TRUE(found(read.err, "no partition named system_a")) << describe(read);
}

// Damaged metadata: the backup read where only the primary is bad, and
// said; where both copies are bad (or both geometries), a command on a
// logical partition fails with the reader's message and exit status 2,
// and the physical partitions stay within reach.
TEST_F(ToolLogical, DamagedMetadataKeepsOnlyTheLogicalPartitionsOutOfReach)
{
    const uint64_t max = layout.geometry.metadata_max_size;
    const uint64_t primary = 12288, backup = 12288 + 2 * max;
    struct Case {
        const char *what;
        std::vector<uint64_t> spoiled;  // bytes of super flipped
        std::string said;               // on standard error
        bool readable;
    };
    const std::vector<Case> cases = {
        {"slot 0's primary copy",
         {primary + 200},
         "varnel: super: slot 0's primary metadata: ",
         true},
        {"both copies of slot 0",
         {primary + 200, backup + 200},
         "super: slot 0's primary metadata: ",
         false},
        {"both geometries", {4096 + 20, 8192 + 20}, "super: the primary geometry: ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string spoiled = super;
        for (uint64_t at : c.spoiled)
            spoiled[at] = static_cast<char>(spoiled[at] ^ 0x5A);
        const std::string disk = gpt_disk(spoiled);
        ToolRun read = run_tool({"--disk", disk, "read", "system_a", "/images/back.img"});
        ToolRun listed = run_tool({"--disk", disk, "partitions"});
        EXPECT_TRUE(found(read.err, c.said)) << describe(read);
        EXPECT_TRUE(found(listed.out, "boot_a")) << describe(listed);
        if (c.readable) {
            EXPECT_EQ(read.status, 0) << describe(read);
            EXPECT_TRUE(found(read.err, "; its backup is used")) << describe(read);
            EXPECT_TRUE(vt::read_file("/images/back.img") == contents["system_a"]);
            EXPECT_EQ(listed.status, 0) << describe(listed);
            EXPECT_TRUE(found(listed.out, "logical in super")) << describe(listed);
        } else {
            EXPECT_EQ(read.status, 2) << describe(read);
            EXPECT_TRUE(found(read.err, "the logical partitions in super are not known"))
                << describe(read);
            EXPECT_EQ(listed.status, 2) << describe(listed);
            EXPECT_TRUE(found(listed.err, "varnel: the logical partitions in super are not "
                                          "listed: " +
                                              c.said))
                << describe(listed);
            // Writing it fails as a write does, with nothing written.
            const std::string image = made("/images/system.img", vt::pattern(64 * KiB, 9));
            ToolRun refused = run_tool({"--disk", disk, "write", "system_a", image});
            EXPECT_EQ(refused.status, 1) << describe(refused);
            EXPECT_TRUE(found(refused.err, c.said)) << describe(refused);
            // A physical partition is written as ever.
            const std::string boot = made("/images/boot.img", vt::pattern(MiB, 9));
            ToolRun written = run_tool({"--disk", disk, "write", "boot_a", boot});
            EXPECT_EQ(written.status, 0) << describe(written);
            EXPECT_TRUE(vt::read_range(disk, kBootStart * kSector, MiB) == vt::pattern(MiB, 9));
            EXPECT_TRUE(vt::read_range(disk, kSuperStart * kSector, kSuperSize) == spoiled);
        }
    }
}

// One writer at a time: while a logical partition is written, another
// varnel that would write super (or the partition) is refused, and while
// super is written, one that would read or write its logical partitions
// is. Each writer is held mid-write by a FIFO it reads its image from.
TEST_F(ToolLogical, AWriterOfSuperAndOneOfItsLogicalPartitionsKeepEachOtherOff)
{
    const std::string file = super_file(super);
    const auto [at, length] = extent_of(layout, "system_a");
    const std::string image = made("/images/system.img", vt::pattern(length, 2));
    const std::string whole = made("/images/whole.img", super);
    const std::string given = "super=" + file;
    std::string written = super;
    written.replace(at, length, vt::pattern(length, 2));
    struct Case {
        const char *what;
        std::vector<std::string> holder;  // the writer held, its image the FIFO
        std::string fed;                  // what it is fed
        std::vector<std::vector<std::string>> refused;
        std::string after;  // super once it is done
    };
    const std::vector<Case> cases = {
        {"a logical partition written",
         {"write", "system_a", "/images/fifo"},
         vt::pattern(length, 2),
         {{"write", "super", whole}, {"write", "system_a", image}, {"read", "product_a", "x"}},
         written},
        {"super written",
         {"write", "super", "/images/fifo"},
         super,
         {{"write", "system_a", image}, {"read", "system_a", "x"}, {"erase", "product_a"}},
         super},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::UniqueFd fed = fifo_at("/images/fifo");
        ASSERT_TRUE(fed);
        std::vector<std::string> args = {"--image", given};
        args.insert(args.end(), c.holder.begin(), c.holder.end());
        vt::ToolInBackground holder(args);
        feed(fed.get(), std::string_view(c.fed).substr(0, kFirstFed));
        ASSERT_TRUE(becomes_locked(file)) << "the first varnel never locked super";
        for (const std::vector<std::string> &command : c.refused) {
            SCOPED_TRACE(command[0] + " " + command[1]);
            std::vector<std::string> other = {"--image", given};
            other.insert(other.end(), command.begin(), command.end());
            ToolRun run = run_tool(other);
            EXPECT_EQ(run.status, 1) << describe(run);
            EXPECT_TRUE(found(run.err, "image " + file +
                                           " is being written by another varnel, "
                                           "process " +
                                           std::to_string(holder.pid())))
                << describe(run);
        }
        feed(fed.get(), std::string_view(c.fed).substr(kFirstFed));
        fed.reset();
        ToolRun done = holder.wait();
        EXPECT_EQ(done.status, 0) << describe(done);
        ASSERT_EQ(unlink("/images/fifo"), 0);
        EXPECT_TRUE(vt::read_file(file) == c.after);
    }
}

// Mount and format need one block device, which only device-mapper makes
// of several extents; a program is not given a partition of several. A
// zero extent reads as zeros and is never written. (Write, read, verify
// and erase step across several: tool_logical_pieces_test.cc.)
TEST_F(ToolLogical, SeveralExtentsAndZeroExtentsAreRefusedWhereTheyCannotBeReached)
{
    ASSERT_EQ(layout.slots[0].find_partition("vendor_a")->extents.size(), 2u);
    const std::string file = super_file(super);
    const std::string image = made("/images/vendor.img", vt::pattern(64 * KiB, 1));
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    const std::string one_device = "needs it as one block device, and it is a logical partition "
                                   "of 2 extents in super: only device-mapper makes one device of "
                                   "several";
    const std::string zeros = "blank_a is a zero extent in super's metadata, which reads as zeros "
                              "and holds no byte written: ";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"format", "vendor_a"}, "formatting vendor_a " + one_device},
        {{"mount", "vendor_a", "/images/mnt", "--read-only", "--", "/bin/true"},
         "mounting vendor_a " + one_device},
        {{"write", "blank_a", image}, zeros + "writing it is refused; nothing was written"},
        {{"erase", "blank_a"}, zeros + "erasing it is refused; nothing was erased"},
        {{"format", "blank_a"}, "formatting blank_a writes it, and it is a zero extent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"--image", "super=" + file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = run_tool(args);
        EXPECT_NE(run.status, 0) << describe(run);
        EXPECT_TRUE(found(run.err, c.said)) << describe(run);
    }
    EXPECT_NE(access("/images/back.img", F_OK), 0);
    // A zero extent reads as zeros.
    ToolRun read = run_tool({"--image", "super=" + file, "read", "blank_a", "/images/blank.img"});
    ASSERT_EQ(read.status, 0) << describe(read);
    EXPECT_TRUE(vt::read_file("/images/blank.img") == std::string(64 * KiB, '\0'));
    // A program has every partition of one extent, each on a loop device
    // bounded by its extent, and is told of the rest.
    const auto [at, length] = extent_of(layout, "system_a");
    ToolRun program =
        run_tool({"--image", "super=" + file, "exec", "--", "/bin/sh", "-c",
                  "cat /proc/partitions; node=$(awk '$NF == \"system_a\" { print $4 }' "
                  "/proc/partitions); blockdev --getsize64 /dev/block/$node; "
                  "sha256sum < /dev/block/$node"});
    EXPECT_EQ(program.status, 0) << describe(program);
    // Its size and its bytes, as blockdev and sha256sum tell them.
    std::string told = "\n";
    told += std::to_string(length) + "\n" + vt::super::sha256_hex(contents["system_a"]) + "  -\n";
    EXPECT_TRUE(found(program.out, told)) << describe(program);
    EXPECT_TRUE(found(program.out, "\tsystem_a\n")) << describe(program);
    EXPECT_TRUE(found(program.out, "\tproduct_a\n")) << describe(program);
    EXPECT_FALSE(found(program.out, "vendor_a")) << describe(program);
    EXPECT_TRUE(found(program.err, "the logical partition vendor_a is left out"))
        << describe(program);
    EXPECT_TRUE(vt::read_file(file) == super);
}

// The listing: the physical partitions, then the logical ones with where
// they lie, their group, size, number of extents and attributes; in JSON
// each extent too.
TEST_F(ToolLogical, PartitionsListsTheLogicalPartitionsAfterThePhysicalOnes)
{
    const std::string disk = gpt_disk(super);
    ToolRun table = run_tool({"--disk", disk, "partitions"});
    ASSERT_EQ(table.status, 0) << describe(table);
    const std::vector<std::string> rows = vt::lines(table.out);
    const auto heading = std::find_if(rows.begin(), rows.end(), [](const std::string &row) {
        return row.starts_with("NAME") && found(row, "LOCATION");
    });
    ASSERT_NE(heading, rows.end()) << table.out;
    EXPECT_TRUE(found(*(heading - 2), "misc")) << table.out;
    EXPECT_EQ(*(heading - 1), "");
    std::vector<std::vector<std::string>> cells;
    for (auto row = heading + 1; row != rows.end(); row++) {
        cells.emplace_back();
        std::istringstream words(*row);
        for (std::string word; words >> word;)
            cells.back().push_back(word);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"system_a", "logical", "in", "super", "default", "2097152", "2.0", "MiB", "1", "none"},
        {"vendor_a", "logical", "in", "super", "default", "524288", "512.0", "KiB", "2", "none"},
        {"product_a", "logical", "in", "super", "default", "131072", "128.0", "KiB", "1",
         "SLOT_SUFFIXED"},
        {"blank_a", "logical", "in", "super", "default", "65536", "64.0", "KiB", "1", "none"},
    };
    EXPECT_EQ(cells, expected) << table.out;

    ToolRun listed = run_tool({"--disk", disk, "partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    const json all = json::parse(listed.out);
    std::vector<std::string> names;
    for (const json &row : all)
        names.push_back(row["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"boot_a", "super", "misc", "system_a", "vendor_a",
                                               "product_a", "blank_a"}));
    const json &vendor = all[4];
    EXPECT_EQ(vendor["location"], "logical in super");
    EXPECT_EQ(vendor["group"], "default");
    EXPECT_EQ(vendor["size"], 512 * KiB);
    EXPECT_EQ(vendor["attributes"], json::array());
    const lp::Partition &model = *layout.slots[0].find_partition("vendor_a");
    ASSERT_EQ(vendor["extents"].size(), 2u);
    uint64_t offset = 0;
    for (size_t i = 0; i < 2; i++) {
        const json &extent = vendor["extents"][i];
        EXPECT_EQ(extent["type"], "linear");
        EXPECT_EQ(extent["sectors"], model.extents[i].num_sectors);
        EXPECT_EQ(extent["start_sector"], model.extents[i].physical_sector);
        EXPECT_EQ(extent["start"], model.extents[i].physical_sector * kSector);
        EXPECT_EQ(extent["offset"], offset);
        offset += model.extents[i].num_sectors * kSector;
    }
    const json &blank = all[6]["extents"][0];
    EXPECT_EQ(blank["type"], "zero");
    EXPECT_TRUE(blank["start"].is_null());
    EXPECT_EQ(all[5]["attributes"], json::array({"SLOT_SUFFIXED"}));
}

// The machine's own super: a logical partition of the machine is reached
// in a root of the tool's own, through a loop device over super's block
// device, and locked with super's disk against another varnel's writer.
TEST_F(ToolLogical, TheMachinesOwnSuperIsReachedThroughItsBlockDevice)
{
    const vt::LoopDevice &machine_super = sandbox.add_loop_partition("super", kSuperSize);
    sandbox.add_loop_partition("boot_a", MiB);
    const std::string backing = machine_super.backing();
    // Beside the board's, a partition whose first extent is a zero
    // extent, which lies on no disk: its second lies on super's.
    lp::Layout mixed = layout;
    for (lp::Metadata &slot : mixed.slots)
        slot.partitions.push_back({"zfirst_a",
                                   0,
                                   0,
                                   {{128, lp::ExtentKind::kZero, 0, 0},
                                    {128, lp::ExtentKind::kLinear, 7 * MiB / kSector, 0}}});
    std::string with_mixed = super;
    const std::string metadata = lp::encode_metadata_area(mixed.geometry, mixed.slots);
    with_mixed.replace(0, metadata.size(), metadata);
    vt::write_file(backing, with_mixed);
    const std::string after = write_system_a(backing, 0, 7);
    const auto [at, length] = extent_of(layout, "system_a");
    const std::string image = "/images/system.img";
    ToolRun listed = run_tool({"partitions"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    EXPECT_TRUE(found(listed.out, "logical in super")) << describe(listed);
    EXPECT_TRUE(found(listed.out, "system_a")) << describe(listed);
    ToolRun program = run_tool({"exec", "--", "/bin/cat", "/proc/partitions"});
    ASSERT_EQ(program.status, 0) << describe(program);
    EXPECT_TRUE(found(program.out, "\tboot_a\n")) << describe(program);
    EXPECT_TRUE(found(program.out, "\tsuper\n")) << describe(program);
    EXPECT_TRUE(found(program.out, "\tsystem_a\n")) << describe(program);

    // One writer at a time, met at super's disk: super written, its logical
    // partitions are refused, and the other way about.
    const std::string whole = made("/images/whole.img", after);
    struct Case {
        std::vector<std::string> holder;  // its image the FIFO
        std::string fed;
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases = {
        {{"write", "super", "/images/fifo"}, after, {"write", "system_a", image}},
        {{"write", "system_a", "/images/fifo"}, image_bytes(length, 7), {"write", "super", whole}},
        {{"write", "system_a", "/images/fifo"},
         image_bytes(length, 7),
         {"read", "product_a", "/images/x"}},
        {{"write", "system_a", "/images/fifo"},
         image_bytes(length, 7),
         {"read", "zfirst_a", "/images/x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.holder[1] + " written, " + c.refused[0] + " " + c.refused[1]);
        vt::UniqueFd fed = fifo_at("/images/fifo");
        ASSERT_TRUE(fed);
        vt::ToolInBackground holder(c.holder);
        feed(fed.get(), std::string_view(c.fed).substr(0, kFirstFed));
        ASSERT_TRUE(becomes_locked(machine_super.node())) << "the first varnel never locked super";
        ToolRun refused = run_tool(c.refused);
        EXPECT_EQ(refused.status, 1) << describe(refused);
        EXPECT_TRUE(found(refused.err, "is being written by another varnel, process " +
                                           std::to_string(holder.pid())))
            << describe(refused);
        feed(fed.get(), std::string_view(c.fed).substr(kFirstFed));
        fed.reset();
        EXPECT_EQ(holder.wait().status, 0);
        ASSERT_EQ(unlink("/images/fifo"), 0);
        EXPECT_TRUE(vt::read_file(backing) == after);
    }
}

// A misc that cannot be read tells no slot: metadata of two slots is then
// read by neither, as another slot's may give a name another partition's
// sectors, and its partitions are out of reach; the rest work.
TEST_F(ToolLogical, AMiscThatCannotBeReadLeavesTheSlotsMetadataUnread)
{
    const vt::LoopDevice &machine_super = sandbox.add_loop_partition("super", kSuperSize);
    vt::write_file(machine_super.backing(), super);
    vt::FaultDisk &disk = sandbox.add_fault_disk("misc", MiB);
    sandbox.add_loop_partition_over("misc", disk.path());
    // Twice: the kernel tries a failed buffered read once more.
    disk.fail_next_read(0);
    disk.fail_next_read(0);
    ToolRun listed = run_tool({"partitions"});
    EXPECT_EQ(listed.status, 2) << describe(listed);
    EXPECT_TRUE(found(listed.err, "super: its metadata has 2 slots, and misc, which tells the "
                                  "one that runs, cannot be read: "))
        << describe(listed);
    EXPECT_FALSE(found(listed.out, "system_a")) << describe(listed);
    EXPECT_TRUE(found(listed.out, "misc")) << describe(listed);
    ToolRun listed_again = run_tool({"partitions"});
    EXPECT_EQ(listed_again.status, 0) << describe(listed_again);
    EXPECT_TRUE(found(listed_again.out, "system_a")) << describe(listed_again);
}

// The metadata is read before anything is locked: a writer whose
// partition another program moved meanwhile (here while it waits for its
// image) finds so once it holds super's disk, and writes nothing.
TEST_F(ToolLogical, AWriterReadsTheMetadataAgainOnceItHoldsSuper)
{
    const vt::LoopDevice &machine_super = sandbox.add_loop_partition("super", kSuperSize);
    vt::write_file(machine_super.backing(), super);
    ASSERT_EQ(mkfifo("/images/fifo", 0600), 0);
    const auto [at, length] = extent_of(layout, "system_a");
    vt::ToolInBackground holder({"write", "system_a", "/images/fifo"});
    // It opens its image once it has read the metadata, and waits there
    // for a writer to the FIFO.
    const std::string process = "/proc/" + std::to_string(holder.pid());
    auto waits = [&] {
        return found(vt::read_file(process + "/wchan") + vt::read_file(process + "/stack"),
                     "wait_for_partner");
    };
    for (int i = 0; i < 1000 && !waits(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(waits()) << "the writer never opened its image";
    vt::UniqueFd fed(open("/images/fifo", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fed);
    // Another program shrinks system_a, writing through super's device.
    lp::Layout moved = layout;
    for (lp::Metadata &slot : moved.slots)
        slot.find_partition("system_a")->extents[0].num_sectors /= 2;
    vt::write_range(machine_super.node(), 0, lp::encode_metadata_area(moved.geometry, moved.slots));
    // Read as the writer would, through super's device.
    const std::string now = vt::read_range(machine_super.node(), 0, kSuperSize);
    // It reads the image's first bytes, then gives up: the rest meets a
    // reader gone (EPIPE, not the signal that would end the test).
    signal(SIGPIPE, SIG_IGN);
    const std::string image = image_bytes(length, 3);
    for (size_t at_byte = 0; at_byte < image.size();) {
        const ssize_t n = write(fed.get(), image.data() + at_byte, image.size() - at_byte);
        if (n <= 0)
            break;
        at_byte += static_cast<size_t>(n);
    }
    fed.reset();
    ToolRun refused = holder.wait();
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_TRUE(found(refused.err, "super's metadata changed while varnel put system_a on loop "
                                   "devices (another program wrote it): nothing was done"))
        << describe(refused);
    EXPECT_TRUE(vt::read_range(machine_super.node(), 0, kSuperSize) == now);
}

// On a kernel that lists no partition names, the machine's super goes by
// the name its disk's table gives it, and is reached at its own node.
TEST_F(ToolLogical, OnAKernelThatListsNoNamesTheMachinesSuperGoesByItsTablesName)
{
    const std::string disk = gpt_disk(super);
    std::vector<std::unique_ptr<vt::LoopDevice>> loops;
    auto loop = [&](uint64_t offset, uint64_t size) -> const vt::LoopDevice & {
        loops.push_back(std::make_unique<vt::LoopDevice>());
        EXPECT_EQ(loops.back()->attach(disk, "/dev/block", {.offset = offset, .size_limit = size}),
                  "");
        return *loops.back();
    };
    vt::sys_block("sdz", "", makedev(7, loop(0, 0).number()), kDiskSize, 0, "");
    const std::pair<uint64_t, uint64_t> parts[] = {
        {kBootStart, MiB}, {kSuperStart, kSuperSize}, {kMiscStart, MiB}};
    std::string listing = "major minor  #blocks  name\n\n";
    for (size_t i = 0; i < std::size(parts); i++) {
        const vt::LoopDevice &part = loop(parts[i].first * kSector, parts[i].second);
        const std::string name = "sdz" + std::to_string(i + 1);
        vt::sys_block(name, "sdz", makedev(7, part.number()), parts[i].second,
                      static_cast<int>(i + 1), "");
        listing += "   7  " + std::to_string(part.number()) + "  " +
                   std::to_string(parts[i].second / KiB) + " " + name + "\n";
    }
    sandbox.set_listing(listing);

    write_system_a(disk, kSuperStart * kSector, 12);
    ToolRun listed = run_tool({"partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    EXPECT_EQ(json::parse(listed.out).size(), 3u + 4u) << listed.out;
}

// Where the machine lists more partitions than the library reads, super
// lies beyond them, and a logical partition in it is reached all the same.
TEST_F(ToolLogical, BeyondWhatTheLibraryReadsTheMachinesSuperIsFoundByName)
{
    std::string path;
    for (int i = 1; i <= 38; i++) {
        const bool is_super = i == 36;
        const std::string kernel = "mmcblk0p" + std::to_string(i);
        const std::string at =
            sandbox.add_file_partition(kernel, is_super ? "super" : "part" + std::to_string(i),
                                       is_super ? kSuperSize : 64 * KiB);
        if (is_super)
            path = at;
    }
    vt::write_file(path, super);
    write_system_a(path, 0, 13);
    // A program is given every partition of the machine's, as the machine
    // lists them beyond what the library reads, and the logical ones after.
    ToolRun program = run_tool({"exec", "--", "/bin/cat", "/proc/partitions"});
    ASSERT_EQ(program.status, 0) << describe(program);
    EXPECT_TRUE(found(program.out, "\tpart38\n")) << describe(program);
    EXPECT_TRUE(found(program.out, "\tsystem_a\n")) << describe(program);
    EXPECT_FALSE(found(program.err, "left out of the listing")) << describe(program);
}

}  // namespace
