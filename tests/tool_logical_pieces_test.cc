// SPDX-License-Identifier: Apache-2.0
// Logical partitions of several extents, written, read, verified and erased
// as one partition across their extents in order, run as a user runs the
// tool on supers made with the project's own writer: system_a of three
// extents (of sizes that are no multiples of the library's 512 KiB I/O
// block, the first in metadata lying after the second in super),
// interleaved with vendor_a's two, with gaps of no partition between; a
// partition of ten tiny extents, down to a sector; one that holds a zero
// extent. In an image given as super and in a GPT disk sgdisk makes, each
// command is checked against the whole super, or the whole disk: the
// partition's bytes across its extents, and every other byte as before.
// Raw, sparse (img2simg), compressed, block-mapped (bmaptool) images and
// the pieces of a split one; read in every format, verify, erase; an image
// larger than the partition refused; a write failed by the fault disk and
// one stopped by a signal, each leaving the partition's first I/O block as
// it was; Debian's 7zz extracting what was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "compressed_file.h"
#include "fault_disk.h"
#include "logical/operations.h"
#include "logical/writer.h"
#include "sandbox.h"
#include "sparse_image.h"
#include "super_fixtures.h"
#include "super_place.h"
#include "tool_support.h"

namespace {

namespace lp = varnel::tool::logical;
using json = nlohmann::json;
using vt::describe;
using vt::run_tool;
using vt::SparseImage;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kSector = 512;
// The library's I/O block.
constexpr uint64_t kBlock = 512 * KiB;
constexpr uint64_t kSuperSize = 16 * MiB;
// The GPT disk: super, then misc, in sectors.
constexpr uint64_t kSuperStart = 2048, kMiscStart = kSuperStart + kSuperSize / kSector;
constexpr uint64_t kDiskSize = 20 * MiB;

// system_a's extents, in the partition's order: their sizes, and where
// each begins in the partition.
constexpr uint64_t kFirst = 772 * KiB, kSecond = 1060 * KiB, kThird = 2044 * KiB;
constexpr uint64_t kSecondAt = kFirst, kThirdAt = kFirst + kSecond;
constexpr uint64_t kSystemSize = kFirst + kSecond + kThird;
// Its I/O blocks: two in the first extent, three in the second, four in
// the third, the last of each short.
constexpr uint64_t kSystemBlocks = 9;
// The tiny partition's extents, in sectors: 1 KiB at the least, which the
// library's listing counts.
const std::vector<uint64_t> kTinySectors = {8, 3, 2, 24, 2, 8, 5, 16, 4, 9};

bool found(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string last_line(const std::string &text)
{
    const std::vector<std::string> all = vt::lines(text);
    return all.empty() ? "" : all.back();
}

// Where two strings of bytes first differ, for a failed expectation.
std::string where_they_differ(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    const auto at = std::mismatch(a.begin(), a.end(), b.begin());
    return at.first == a.end() ? "the same" : "byte " + std::to_string(at.first - a.begin());
}

lp::Extent linear(uint64_t first_sector, uint64_t offset, uint64_t length)
{
    return {length / kSector, lp::ExtentKind::kLinear, first_sector + offset / kSector, 0};
}

// The board: in "default", both slots alike.
lp::Layout board()
{
    lp::InitRequest request;
    request.metadata_max_size = 4096;
    request.slot_count = 2;
    lp::Layout layout = lp::init_layout(request, lp::PhysicalPartition{"super", kSuperSize});
    const uint64_t f = layout.slots[0].block_devices[0].first_logical_sector;
    std::vector<lp::Extent> tiny;
    uint64_t sector = f + 11 * MiB / kSector;
    for (uint64_t count : kTinySectors) {
        tiny.push_back({count, lp::ExtentKind::kLinear, sector, 0});
        // A sector of no partition between each two.
        sector += count + 1;
    }
    for (lp::Metadata &slot : layout.slots) {
        slot.partitions = {
            {"system_a",
             0,
             0,
             {linear(f, 5 * MiB, kFirst), linear(f, 0, kSecond), linear(f, 8 * MiB, kThird)}},
            {"vendor_a",
             0,
             0,
             {linear(f, kSecond + 4 * KiB, 260 * KiB), linear(f, 5 * MiB + kFirst, 516 * KiB)}},
            {"tiny_a", 0, 0, tiny},
            {"zeroed_a",
             0,
             0,
             {linear(f, 12 * MiB, 64 * KiB),
              {128, lp::ExtentKind::kZero, 0, 0},
              linear(f, 12 * MiB + 128 * KiB, 64 * KiB)}},
            {"product_a", 0, 0, {linear(f, 13 * MiB, MiB)}},
            // Less than the least the library lists, in its second extent.
            {"speck_a", 0, 0, {linear(f, 14 * MiB, 4 * KiB), linear(f, 14 * MiB + 8 * KiB, 512)}},
        };
    }
    return layout;
}

// A pattern of `seed` with zeros over [zeros_from, zeros_to).
std::string bytes_with_zeros(size_t length, unsigned seed, uint64_t zeros_from, uint64_t zeros_to)
{
    std::string bytes = vt::pattern(length, seed);
    bytes.replace(zeros_from, zeros_to - zeros_from, std::string(zeros_to - zeros_from, '\0'));
    return bytes;
}

class ToolLogicalPieces : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        if (access("/usr/sbin/sgdisk", X_OK) != 0)
            GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
        layout = board();
        super = lp::encode_metadata_area(layout.geometry, layout.slots);
        super += vt::pattern(kSuperSize - super.size(), 77);
        // system_a with a stretch of zeros over a whole I/O block of its
        // second extent and that extent's short last block.
        super = with(super, "system_a", bytes_with_zeros(kSystemSize, 3, 1000 * KiB, 1900 * KiB));
    }

    void TearDown() override
    {
        for (const char *path : {"/images/given-super.img", "/images/disk.img"})
            EXPECT_EQ(vt::loops_over(path), std::vector<int>())
                << "loop devices left over " << path;
    }

    // Where the partition `name` lies in super: each extent's first byte
    // and length, a zero extent's first byte SIZE_MAX.
    std::vector<std::pair<uint64_t, uint64_t>> extents(const std::string &name) const
    {
        std::vector<std::pair<uint64_t, uint64_t>> placed;
        for (const lp::Extent &extent : layout.slots[0].find_partition(name)->extents)
            placed.emplace_back(
                extent.kind == lp::ExtentKind::kZero ? SIZE_MAX : extent.physical_sector * kSector,
                extent.num_sectors * kSector);
        return placed;
    }
    // The partition's bytes in `bytes` (a whole super), across its extents.
    std::string in(const std::string &bytes, const std::string &name) const
    {
        std::string held;
        for (const auto &[at, length] : extents(name))
            held += at == SIZE_MAX ? std::string(length, '\0') : bytes.substr(at, length);
        return held;
    }
    // `bytes` (a whole super) with the partition's extents holding `held`.
    std::string with(std::string bytes, const std::string &name, const std::string &held) const
    {
        uint64_t offset = 0;
        for (const auto &[at, length] : extents(name)) {
            if (at != SIZE_MAX)
                bytes.replace(at, length, held.substr(offset, length));
            offset += length;
        }
        return bytes;
    }

    std::string put(const std::string &file, const std::string &bytes)
    {
        const std::string path = "/images/" + file;
        vt::write_file(path, bytes);
        return path;
    }

    using Place = vt::SuperPlace;
    std::string super_of(const Place &place) const
    {
        return vt::read_range(place.file, place.super_at, kSuperSize);
    }
    void reset(const Place &place) const { vt::write_range(place.file, place.super_at, super); }
    std::vector<Place> places()
    {
        const std::string image = put("given-super.img", super);
        const std::string disk = "/images/disk.img";
        EXPECT_EQ(vt::make_gpt_disk(disk, kDiskSize,
                                    {"-n1:" + std::to_string(kSuperStart) + ":+16M", "-c1:super",
                                     "-n2:" + std::to_string(kMiscStart) + ":+1M", "-c2:misc"}),
                  "");
        vt::write_range(disk, kSuperStart * kSector, super);
        disk_ = vt::read_file(disk);
        return {
            {"an image of super", {"--image", "super=" + image}, image, 0},
            {"a disk's super", {"--disk", disk}, disk, kSuperStart * kSector},
        };
    }
    // The place's super is `expected`, and every byte of its file outside
    // super is as it was.
    void expect_super(const Place &place, const std::string &expected) const
    {
        const std::string now = super_of(place);
        EXPECT_TRUE(now == expected)
            << place.what << ": super differs at " << where_they_differ(now, expected);
        if (place.super_at == 0)
            return;
        const std::string whole = vt::read_file(place.file);
        EXPECT_TRUE(whole.substr(0, place.super_at) == disk_.substr(0, place.super_at) &&
                    whole.substr(place.super_at + kSuperSize) ==
                        disk_.substr(place.super_at + kSuperSize))
            << "the disk changed outside super";
    }

    lp::Layout layout;
    std::string super;
    std::string disk_;
};

// Each kind of image is written across system_a's three extents in their
// order in the metadata, its zeros, holes and DONT_CARE reaching over the
// extents' ends, every byte outside them as it was; verify finds each the
// same. The image ends inside the third extent, inside an I/O block, whose
// rest keeps the partition's bytes.
TEST_F(ToolLogicalPieces, EachKindOfImageIsWrittenAcrossTheExtentsInOrder)
{
    const std::string old = in(super, "system_a");
    // Zeros over the first two extents' meeting.
    const uint64_t image_size = 3000 * KiB;
    const std::string raw = bytes_with_zeros(image_size, 40, 700 * KiB, 900 * KiB);
    const std::string raw_path = put("system.raw", raw);
    std::string said;
    ASSERT_EQ(vt::run_program({"/usr/bin/img2simg", raw_path, "/images/system.simg"}, &said), 0)
        << said;
    const std::string gzip = vt::compress(vt::compressor("gzip"), raw_path);
    const std::string xz = vt::compress(vt::compressor("xz"), raw_path);
    std::string written = old;
    written.replace(0, image_size, raw);

    // A file with holes, its data over each extent's end, and its map.
    vt::write_file("/images/mapped.img", "");
    std::string mapped = old;
    const std::vector<std::pair<uint64_t, uint64_t>> data = {
        {0, 300 * KiB}, {760 * KiB, 40 * KiB}, {1800 * KiB, 100 * KiB}, {3800 * KiB, 76 * KiB}};
    for (size_t i = 0; i < data.size(); i++) {
        const std::string bytes = vt::pattern(data[i].second, 50 + unsigned(i));
        vt::write_range("/images/mapped.img", data[i].first, bytes);
        mapped.replace(data[i].first, bytes.size(), bytes);
    }
    ASSERT_EQ(truncate("/images/mapped.img", static_cast<off_t>(kSystemSize)), 0);
    if (access("/usr/bin/bmaptool", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/bmaptool (Debian: bmap-tools)";
    ASSERT_EQ(vt::run_program({"/usr/bin/bmaptool", "create", "-o", "/images/mapped.bmap",
                               "/images/mapped.img"},
                              &said),
              0)
        << said;

    // The pieces of a split image, each the whole size: its part, DONT_CARE
    // elsewhere; the parts meet inside an I/O block of the second extent.
    const std::string a = vt::pattern(1000 * KiB, 60), b = vt::pattern(1000 * KiB, 61);
    const std::string piece_a = put("piece.simg.0", SparseImage().raw(a).dont_care(719).bytes());
    const std::string piece_b = put(
        "piece.simg.1",
        SparseImage().dont_care(250).raw(b).fill(std::string(4, '\0'), 25).dont_care(444).bytes());
    std::string pieced = old;
    pieced.replace(0, a.size(), a);
    pieced.replace(a.size(), b.size(), b);
    pieced.replace(2000 * KiB, 100 * KiB, std::string(100 * KiB, '\0'));

    struct Case {
        const char *what;
        // Each a run of write; verify is given the last.
        std::vector<std::vector<std::string>> sources;
        std::string held;
    };
    const std::vector<Case> cases = {
        {"a raw image", {{raw_path}}, written},
        {"an img2simg sparse image", {{"/images/system.simg"}}, written},
        {"a gzip stream", {{gzip}}, written},
        {"an xz file, which states its size", {{xz}}, written},
        {"a block-mapped image", {{"/images/mapped.img", "--bmap", "/images/mapped.bmap"}}, mapped},
        {"the pieces of a split image in one run", {{piece_a, piece_b}}, pieced},
        {"the pieces one run each", {{piece_a}, {piece_b}}, pieced},
        {"the pieces one run each, the last first", {{piece_b}, {piece_a}}, pieced},
    };
    for (const Place &place : places()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(place.what) + ", " + c.what);
            reset(place);
            for (const std::vector<std::string> &sources : c.sources) {
                std::vector<std::string> args = {"write", "system_a"};
                args.insert(args.end(), sources.begin(), sources.end());
                ToolRun run = place.run(args);
                ASSERT_EQ(run.status, 0) << describe(run);
                EXPECT_TRUE(found(run.err, " onto system_a in ")) << describe(run);
            }
            expect_super(place, with(super, "system_a", c.held));
            std::vector<std::string> args = {"verify", "system_a"};
            args.insert(args.end(), c.sources.back().begin(), c.sources.back().end());
            ToolRun same = place.run(args);
            EXPECT_EQ(same.status, 0) << describe(same);
        }
    }
    // The summary in JSON, in the logical partition's terms.
    const Place image = places().front();
    reset(image);
    ToolRun run = image.run({"write", "system_a", raw_path, "--json"});
    ASSERT_EQ(run.status, 0) << describe(run);
    const json summary = json::parse(run.out);
    EXPECT_EQ(summary["partition"], "system_a");
    EXPECT_EQ(summary["image_size"], image_size);
    EXPECT_EQ(summary["bytes_written"].get<uint64_t>() + summary["bytes_erased"].get<uint64_t>(),
              image_size);
}

// --erase-rest makes zeros of every byte past the image, across the
// extents left: where the image ends inside an I/O block, inside the first
// one, and where it ends with an extent.
TEST_F(ToolLogicalPieces, EraseRestMakesZerosAcrossTheExtentsPastTheImage)
{
    const std::string old = in(super, "system_a");
    struct Case {
        const char *what;
        uint64_t size;
        bool erase_rest;
    };
    const std::vector<Case> cases = {
        {"inside an I/O block of the third extent", 3000 * KiB, true},
        {"inside the first I/O block", 100 * KiB, true},
        {"with the second extent", kThirdAt, true},
        {"with the second extent, the rest kept", kThirdAt, false},
    };
    for (const Place &place : places()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(place.what) + ", " + c.what);
            reset(place);
            const std::string image = vt::pattern(c.size, 70);
            std::vector<std::string> args = {"write", "system_a", put("short.img", image)};
            if (c.erase_rest)
                args.push_back("--erase-rest");
            ToolRun run = place.run(args);
            ASSERT_EQ(run.status, 0) << describe(run);
            std::string held = old;
            held.replace(0, c.size, image);
            if (c.erase_rest)
                held.replace(c.size, kSystemSize - c.size, std::string(kSystemSize - c.size, '\0'));
            expect_super(place, with(super, "system_a", held));
        }
    }
}

// read gives the extents' bytes in order, in every format: raw, with holes
// for whole I/O blocks of zeros (the short last block of an extent among
// them), as an Android sparse image, with a block map; --size over the
// extents' meeting.
TEST_F(ToolLogicalPieces, ReadGivesTheExtentsInOrderInEveryFormat)
{
    const std::string held = in(super, "system_a");
    std::string said;
    for (const Place &place : places()) {
        SCOPED_TRACE(place.what);
        ToolRun raw = place.run({"read", "system_a", "/images/back.img", "--json"});
        ASSERT_EQ(raw.status, 0) << describe(raw);
        EXPECT_TRUE(vt::read_file("/images/back.img") == held);
        EXPECT_EQ(json::parse(raw.out)["bytes_read"], kSystemSize);

        ToolRun holes = place.run({"read", "system_a", "/images/holes.img", "--sparse", "--json"});
        ASSERT_EQ(holes.status, 0) << describe(holes);
        EXPECT_TRUE(vt::read_file("/images/holes.img") == held);
        // The second extent's second block and its short third.
        EXPECT_EQ(json::parse(holes.out)["bytes_in_holes"], 548 * KiB);

        ToolRun sparse = place.run({"read", "system_a", "/images/back.simg", "--android-sparse"});
        ASSERT_EQ(sparse.status, 0) << describe(sparse);
        ASSERT_EQ(
            vt::run_program({"/usr/bin/simg2img", "/images/back.simg", "/images/un.img"}, &said), 0)
            << said;
        EXPECT_TRUE(vt::read_file("/images/un.img") == held);

        ToolRun short_read = place.run({"read", "system_a", "/images/part.img", "--size", "1000K"});
        ASSERT_EQ(short_read.status, 0) << describe(short_read);
        EXPECT_TRUE(vt::read_file("/images/part.img") == held.substr(0, 1000 * KiB));

        if (access("/usr/bin/bmaptool", X_OK) == 0) {
            ToolRun mapped = place.run(
                {"read", "system_a", "/images/mapped.img", "--bmap", "/images/mapped.bmap"});
            ASSERT_EQ(mapped.status, 0) << describe(mapped);
            // The map tool's copy through the map, onto zeros, is the
            // partition: what the map leaves out is zeros.
            vt::write_file("/images/copy.img", "");
            ASSERT_EQ(truncate("/images/copy.img", static_cast<off_t>(kSystemSize)), 0);
            ASSERT_EQ(vt::run_program({"/usr/bin/bmaptool", "copy", "--bmap", "/images/mapped.bmap",
                                       "/images/mapped.img", "/images/copy.img"},
                                      &said),
                      0)
                << said;
            EXPECT_TRUE(vt::read_file("/images/copy.img") == held);
        }
        expect_super(place, super);
    }
}

// verify compares across the extents: the same image, or a shorter one
// that matches, is the partition's; a byte changed in the second extent is
// told at its offset in the partition, with exit status 1, and so is an
// image larger than the partition.
TEST_F(ToolLogicalPieces, VerifyComparesAcrossTheExtents)
{
    const std::string held = in(super, "system_a");
    const std::string same = put("same.img", held);
    const std::string shorter = put("shorter.img", held.substr(0, 2000 * KiB));
    std::string changed = held;
    const uint64_t at = kSecondAt + 5;
    changed[at] = static_cast<char>(changed[at] ^ 0x5A);
    const std::string other = put("other.img", changed);
    const std::string larger = put("larger.img", held + std::string(4 * KiB, 'x'));
    for (const Place &place : places()) {
        SCOPED_TRACE(place.what);
        ToolRun equal = place.run({"verify", "system_a", same});
        EXPECT_EQ(equal.status, 0) << describe(equal);
        EXPECT_TRUE(found(equal.err, "system_a holds /images/same.img: ")) << describe(equal);
        ToolRun prefix = place.run({"verify", "system_a", shorter});
        EXPECT_EQ(prefix.status, 0) << describe(prefix);

        ToolRun differs = place.run({"verify", "system_a", other, "--json"});
        EXPECT_EQ(differs.status, 1) << describe(differs);
        EXPECT_TRUE(found(differs.err,
                          "system_a differs from /images/other.img at byte " + std::to_string(at)))
            << describe(differs);
        const json summary = json::parse(differs.out);
        EXPECT_EQ(summary["first_difference"], at);
        EXPECT_EQ(summary["bytes_compared"], at);

        ToolRun longer = place.run({"verify", "system_a", larger});
        EXPECT_EQ(longer.status, 1) << describe(longer);
        EXPECT_TRUE(found(longer.err, "larger than system_a, which holds 3.8 MiB (3969024 bytes)"))
            << describe(longer);
        expect_super(place, super);
    }
}

// erase makes zeros of the extents and of nothing else: all of them, or
// the first I/O blocks with --blocks, which counts each extent's blocks in
// turn (its short last one among them); by discard, or with --zero.
TEST_F(ToolLogicalPieces, EraseZerosTheExtentsAndNothingElse)
{
    const std::string old = in(super, "system_a");
    struct Case {
        std::vector<std::string> args;
        uint64_t zeros;  // from the partition's start
        std::string said;
    };
    const std::vector<Case> cases = {
        {{}, kSystemSize, "all of its 3.8 MiB"},
        {{"--blocks", "2"}, kFirst, "its first 2 I/O blocks (772.0 KiB of 3.8 MiB)"},
        {{"--blocks", "3"}, kFirst + kBlock, "its first 3 I/O blocks"},
        {{"--blocks", "9"}, kSystemSize, "its first 9 I/O blocks"},
        {{"--zero", "--blocks", "4"}, kFirst + 2 * kBlock, "its first 4 I/O blocks"},
        {{"--zero"}, kSystemSize, "all of its 3.8 MiB"},
    };
    for (const Place &place : places()) {
        for (const Case &c : cases) {
            std::vector<std::string> args = {"erase", "system_a"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(std::string(place.what) + ": erase" +
                         (c.args.empty() ? "" : " " + c.args.back()) + ", " +
                         std::to_string(c.zeros) + " bytes of zeros");
            reset(place);
            ToolRun run = place.run(args);
            ASSERT_EQ(run.status, 0) << describe(run);
            EXPECT_TRUE(found(run.err, "erased system_a in ")) << describe(run);
            EXPECT_TRUE(found(run.err, c.said)) << describe(run);
            std::string held = old;
            held.replace(0, c.zeros, std::string(c.zeros, '\0'));
            expect_super(place, with(super, "system_a", held));
        }
        reset(place);
        ToolRun refused = place.run({"erase", "system_a", "--blocks", "10"});
        EXPECT_EQ(refused.status, 1) << describe(refused);
        EXPECT_TRUE(found(refused.err, "system_a holds " + std::to_string(kSystemBlocks) +
                                           " I/O blocks, those of its 3 extents in turn: it has "
                                           "no 10 to erase"))
            << describe(refused);
        expect_super(place, super);
    }
}

// An image larger than the partition, the sum of its extents, is refused
// before anything is written, wherever its size is known; a stream that
// goes on past the partition's end stops the write there, its first I/O
// block as it was.
TEST_F(ToolLogicalPieces, AnImageLargerThanThePartitionIsRefusedBeforeAnythingIsWritten)
{
    const std::string larger = vt::pattern(kSystemSize + 4 * KiB, 80);
    const std::string raw = put("larger.img", larger);
    const std::string sparse = put("larger.simg", SparseImage().raw(larger).bytes());
    const std::string xz = vt::compress(vt::compressor("xz"), raw);
    const Place place = places().back();
    for (const std::string &image : {raw, sparse, xz}) {
        SCOPED_TRACE(image);
        ToolRun run = place.run({"write", "system_a", image});
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_TRUE(found(run.err, ", larger than system_a, which holds 3.8 MiB (3969024 bytes): "
                                   "nothing was written"))
            << describe(run);
        expect_super(place, super);
    }
    std::vector<std::string> args = place.given;
    args.insert(args.end(), {"write", "system_a", "-"});
    ToolRun stream = vt::run_tool_from_pipe(args, raw);
    EXPECT_EQ(stream.status, 1) << describe(stream);
    EXPECT_EQ(last_line(stream.err),
              "varnel: standard input goes on past the end of system_a, which holds 3.8 MiB "
              "(3969024 bytes) (the write stopped: system_a holds the image's bytes 524288 to " +
                  std::to_string(kSystemSize) + ", its first I/O block as it was)")
        << describe(stream);
    std::string held = larger.substr(0, kSystemSize);
    held.replace(0, kBlock, in(super, "system_a").substr(0, kBlock));
    expect_super(place, with(super, "system_a", held));
}

// A zero extent reads as zeros, and a partition that holds one is never
// written nor erased: refused before anything is done, saying which
// extent.
TEST_F(ToolLogicalPieces, APartitionWithAZeroExtentReadsItAsZerosAndIsNeverWritten)
{
    const std::string held = in(super, "zeroed_a");
    EXPECT_TRUE(held.substr(64 * KiB, 64 * KiB) == std::string(64 * KiB, '\0'));
    const std::string image = put("zeroed.img", vt::pattern(held.size(), 90));
    const std::string refusal = "zeroed_a holds a zero extent in super's metadata (its extent 2 "
                                "of 3), which reads as zeros and holds no byte written: ";
    for (const Place &place : places()) {
        SCOPED_TRACE(place.what);
        ToolRun read = place.run({"read", "zeroed_a", "/images/back.img"});
        ASSERT_EQ(read.status, 0) << describe(read);
        EXPECT_TRUE(vt::read_file("/images/back.img") == held);
        ToolRun same = place.run({"verify", "zeroed_a", "/images/back.img"});
        EXPECT_EQ(same.status, 0) << describe(same);
        ToolRun written = place.run({"write", "zeroed_a", image});
        EXPECT_EQ(written.status, 1) << describe(written);
        EXPECT_TRUE(found(written.err, refusal + "writing it is refused; nothing was written"))
            << describe(written);
        ToolRun erased = place.run({"erase", "zeroed_a"});
        EXPECT_EQ(erased.status, 1) << describe(erased);
        EXPECT_TRUE(found(erased.err, refusal + "erasing it is refused; nothing was erased"))
            << describe(erased);
        expect_super(place, super);
    }
}

// A partition of ten extents, each smaller than an I/O block, down to the
// 1 KiB the library lists: each its own I/O block, written, read, verified
// and erased in order. One of less is refused before anything is done.
TEST_F(ToolLogicalPieces, APartitionOfManyTinyExtentsIsWrittenReadVerifiedAndErased)
{
    uint64_t size = 0;
    for (uint64_t sectors : kTinySectors)
        size += sectors * kSector;
    const std::string image = vt::pattern(size, 95);
    const std::string raw = put("tiny.img", image);
    const std::string gzip = vt::compress(vt::compressor("gzip"), raw);
    for (const Place &place : places()) {
        for (const std::string &source : {raw, gzip}) {
            SCOPED_TRACE(std::string(place.what) + ", " + source);
            reset(place);
            ToolRun written = place.run({"write", "tiny_a", source});
            ASSERT_EQ(written.status, 0) << describe(written);
            expect_super(place, with(super, "tiny_a", image));
            ToolRun read = place.run({"read", "tiny_a", "/images/back.img"});
            ASSERT_EQ(read.status, 0) << describe(read);
            EXPECT_TRUE(vt::read_file("/images/back.img") == image);
            ToolRun same = place.run({"verify", "tiny_a", raw});
            EXPECT_EQ(same.status, 0) << describe(same);
        }
        ToolRun blocks = place.run({"erase", "tiny_a", "--blocks", "4"});
        ASSERT_EQ(blocks.status, 0) << describe(blocks);
        std::string held = image;
        const uint64_t four = (8 + 3 + 2 + 24) * kSector;
        held.replace(0, four, std::string(four, '\0'));
        expect_super(place, with(super, "tiny_a", held));
        ToolRun erased = place.run({"erase", "tiny_a"});
        ASSERT_EQ(erased.status, 0) << describe(erased);
        expect_super(place, with(super, "tiny_a", std::string(size, '\0')));

        reset(place);
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"write", "speck_a", raw}, {"read", "speck_a", "/images/speck.img"}}) {
            ToolRun refused = place.run(args);
            EXPECT_EQ(refused.status, 1) << describe(refused);
            EXPECT_TRUE(found(refused.err, "speck_a: its extent 2 of 2 holds 512 bytes, and the "
                                           "library reaches no partition of less than 1 KiB"))
                << describe(refused);
        }
        EXPECT_NE(access("/images/speck.img", F_OK), 0);
        expect_super(place, super);
    }
}

// Debian's 7zz extracts the logical partitions through their extents, in
// their order: it finds what the tool wrote, where the tool wrote it.
TEST_F(ToolLogicalPieces, SevenZipExtractsWhatTheToolWroteAcrossTheExtents)
{
    if (access("/usr/bin/7zz", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/7zz (Debian: 7zip)";
    const Place place = places().front();
    const std::string image = vt::pattern(kSystemSize, 97);
    ToolRun run = place.run({"write", "system_a", put("system.img", image)});
    ASSERT_EQ(run.status, 0) << describe(run);
    ASSERT_EQ(vt::run_program({"/usr/bin/7zz", "x", "-y", "-o/images/out", place.file}), 0);
    EXPECT_TRUE(vt::read_file("/images/out/system_a.img") == image);
    for (const char *other : {"vendor_a", "tiny_a", "zeroed_a", "product_a"})
        EXPECT_TRUE(vt::read_file("/images/out/" + std::string(other) + ".img") == in(super, other))
            << other;
}

// A write the device fails in the third extent stops there, and one a
// signal stops while it waits for its image stops between two blocks:
// each says how far the image came on the partition, in the partition's
// bytes, and leaves its first I/O block (the first extent's first) as it
// was. While it waits, another varnel's write of super is refused.
TEST_F(ToolLogicalPieces, AStoppedWriteLeavesThePartitionsFirstIOBlockAsItWas)
{
    const std::string old = in(super, "system_a");
    const std::string image = vt::pattern(kSystemSize, 98);
    const uint64_t third = extents("system_a")[2].first;
    // super given as the fault disk's file, each extent a loop device
    // over it.
    vt::FaultDisk &disk = sandbox.add_fault_disk("super", kSuperSize);
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--image", "super=" + disk.path()});
        return args;
    };
    {
        SCOPED_TRACE("the fault disk fails a block of the third extent");
        disk.set_contents(0, super);
        const uint64_t failing = third + kBlock;
        disk.fail_next_write(failing);
        disk.fail_next_write(failing);
        ToolRun run = run_tool(tool({"write", "system_a", put("system.img", image)}));
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(disk.armed_faults(), 0u);
        const uint64_t reached = kThirdAt + kBlock;
        EXPECT_EQ(last_line(run.err),
                  "varnel: cannot write system_a at byte " + std::to_string(reached) +
                      ": Input/output error (the write stopped: system_a holds the image's bytes "
                      "524288 to " +
                      std::to_string(reached) + ", its first I/O block as it was)")
            << describe(run);
        const std::string now = in(disk.contents(0, kSuperSize), "system_a");
        EXPECT_TRUE(now.substr(0, kBlock) == old.substr(0, kBlock)) << "the first block changed";
        EXPECT_TRUE(now.substr(kBlock, reached - kBlock) == image.substr(kBlock, reached - kBlock))
            << "the blocks before the failure are not the image's";
        std::string outside = with(disk.contents(0, kSuperSize), "system_a", old);
        EXPECT_TRUE(outside == super) << where_they_differ(outside, super);
    }
    {
        SCOPED_TRACE("a signal while the image is on its way");
        disk.set_contents(0, super);
        const std::string source = "/images/image.fifo";
        ASSERT_EQ(mkfifo(source.c_str(), 0600), 0) << std::strerror(errno);
        // Open at both ends, so that neither waits for the other.
        vt::UniqueFd input(open(source.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(input);
        vt::ToolInBackground writer(tool({"write", "system_a", source}));
        // The first extent and the second's first block.
        const uint64_t given = kSecondAt + kBlock;
        for (std::string_view rest = std::string_view(image).substr(0, given); !rest.empty();) {
            const ssize_t n = write(input.get(), rest.data(), rest.size());
            ASSERT_GT(n, 0) << std::strerror(errno);
            rest.remove_prefix(static_cast<size_t>(n));
        }
        bool held = false;
        for (int i = 0; i < 400 && !held; i++) {
            held = in(disk.contents(0, kSuperSize), "system_a").substr(kBlock, given - kBlock) ==
                   image.substr(kBlock, given - kBlock);
            if (!held)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(held) << "the blocks given were not written";
        ToolRun other = run_tool(tool({"write", "super", put("whole.img", super)}));
        EXPECT_EQ(other.status, 1) << describe(other);
        EXPECT_TRUE(found(other.err, "is being written by another varnel, process " +
                                         std::to_string(writer.pid())))
            << describe(other);
        ASSERT_EQ(kill(writer.pid(), SIGTERM), 0) << std::strerror(errno);
        // The stream ends as a producer's does when the same signal ends it.
        input.reset();
        ToolRun run = writer.wait();
        EXPECT_EQ(run.status, 143) << describe(run);
        EXPECT_EQ(last_line(run.err),
                  "varnel: interrupted by SIGTERM (the write stopped: system_a holds the image's "
                  "bytes 524288 to " +
                      std::to_string(given) + ", its first I/O block as it was)")
            << describe(run);
        std::string expected = old;
        expected.replace(kBlock, given - kBlock, image.substr(kBlock, given - kBlock));
        const std::string now = disk.contents(0, kSuperSize);
        EXPECT_TRUE(now == with(super, "system_a", expected))
            << where_they_differ(now, with(super, "system_a", expected));
    }
}

// On the machine's own super the loop devices over its extents reach it
// with direct I/O: each block a write reads back comes from the device, not
// from a page cache of super's that holds what was just written, so that a
// read-back the device gets wrong is seen, and the block written again.
TEST_F(ToolLogicalPieces, AWritesReadBackReachesTheMachinesSuperItself)
{
    vt::FaultDisk &disk = sandbox.add_fault_partition("super", kSuperSize);
    disk.set_contents(0, super);
    const std::string image = vt::pattern(kSystemSize, 99);
    // A block of the second extent.
    disk.corrupt_next_read(extents("system_a")[1].first + kBlock + 100);
    ToolRun run = run_tool({"write", "system_a", put("system.img", image)});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(found(run.err, "blk: verification error")) << describe(run);
    EXPECT_EQ(disk.armed_faults(), 0u) << "the read-back never reached the device";
    const std::string now = disk.contents(0, kSuperSize);
    EXPECT_TRUE(now == with(super, "system_a", image))
        << where_they_differ(now, with(super, "system_a", image));
}

// An erase a signal stops while the second extent's discard is on its way
// finishes that request, stops before the next and says how far it came in
// the partition's bytes.
TEST_F(ToolLogicalPieces, AnInterruptedEraseSaysWhatItLeftInThePartitionsBytes)
{
    vt::FaultDisk &disk = sandbox.add_fault_disk("super", kSuperSize);
    disk.set_contents(0, super);
    disk.hold(vt::DiskRequest::kDiscard, 1);
    vt::WatchedTool tool({"--image", "super=" + disk.path(), "erase", "system_a"});
    // Let go before the tool is killed on the way out of a failed test: one
    // held inside a request cannot end.
    struct Release {
        vt::FaultDisk &disk;
        ~Release() { disk.release(); }
    } release{disk};
    ASSERT_TRUE(disk.holds_one()) << "the erase made no second discard";
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0) << std::strerror(errno);
    disk.release();
    ToolRun run = tool.wait();
    EXPECT_EQ(run.status, 143) << describe(run);
    EXPECT_EQ(last_line(run.err),
              "varnel: interrupted by SIGTERM (the erase stopped: system_a has its first " +
                  std::to_string(kThirdAt) + " bytes discarded, of the " +
                  std::to_string(kSystemSize) + " to erase, and the rest as it was)")
        << describe(run);
    std::string held = in(super, "system_a");
    held.replace(0, kThirdAt, std::string(kThirdAt, '\0'));
    const std::string now = disk.contents(0, kSuperSize);
    EXPECT_TRUE(now == with(super, "system_a", held))
        << where_they_differ(now, with(super, "system_a", held));
}

}  // namespace
