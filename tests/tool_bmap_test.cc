// SPDX-License-Identifier: Apache-2.0
// write, verify and read with block maps, run as a user runs them: maps
// made by the packaged mapping tool's create from images with holes (raw
// files, compressed ones, streams), maps it would refuse, a map of version
// 1.3 that its copy takes, and the maps read writes, which its copy must
// take and copy right. The partitions are compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compressed_file.h"
#include "images/bmap.h"
#include "images/digest.h"
#include "sandbox.h"
#include "sparse_image.h"
#include "tool_support.h"

namespace {

using nlohmann::json;
using varnel::tool::DigestKind;
using vt::describe;
using vt::lines;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// The library's I/O block, and the maps' block.
constexpr uint64_t kBlock = 512 * KiB;
constexpr uint64_t kMapBlock = 4096;
constexpr const char *kMapTool = "/usr/bin/bmaptool";

struct Stretch {
    uint64_t offset;
    uint64_t length;
};

// Data in the first I/O block and in blocks 1, 2 and 3; zeros written as
// data (mapped, yet zeros) over block 4; holes between; the image ends
// 1000 bytes into a map block, with data there.
constexpr uint64_t kImageSize = 6 * MiB + 1000;
const std::vector<Stretch> kData = {
    {0, 10 * KiB},
    {kBlock + 8 * KiB, 20 * KiB},
    {2 * kBlock + 100 * KiB, 4 * KiB + 10},
    {3 * kBlock + 4 * KiB, 8 * KiB},
    {kImageSize - 5, 5},
};
const Stretch kZerosAsData = {4 * kBlock, kBlock};
// The stretch whose range a wrong map gets wrong: the range wholly in I/O
// block 3.
constexpr size_t kWrongStretch = 3;

std::string range_of(const Stretch &stretch)
{
    uint64_t first = stretch.offset / kMapBlock;
    uint64_t last = (stretch.offset + stretch.length - 1) / kMapBlock;
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// The image's file at `path`, with its holes.
std::string make_image(const std::string &path, unsigned seed)
{
    vt::write_file(path, "");
    for (size_t i = 0; i < kData.size(); i++)
        vt::write_range(path, kData[i].offset, vt::pattern(kData[i].length, seed + unsigned(i)));
    vt::write_range(path, kZerosAsData.offset, std::string(kZerosAsData.length, '\0'));
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(kImageSize)), 0);
    return vt::read_file(path);
}

void create_map(const std::string &image, const std::string &map)
{
    std::string output;
    ASSERT_EQ(vt::run_program({kMapTool, "create", "-o", map, image}, &output), 0) << output;
}

// The map tool's copy of `image` through `map` onto a new file of `size`
// bytes at `target`: its exit status, and what it said.
int map_tool_copy(const std::string &map, const std::string &image, const std::string &target,
                  uint64_t size, std::string *output)
{
    vt::write_file(target, "");
    EXPECT_EQ(truncate(target.c_str(), static_cast<off_t>(size)), 0);
    return vt::run_program({kMapTool, "copy", "--bmap", map, image, target}, output);
}

bool same_file_bytes(const std::string &a, const std::string &b, uint64_t length)
{
    std::string output;
    return vt::run_program({"/usr/bin/cmp", "-n", std::to_string(length), a, b}, &output) == 0;
}

// What a partition that held `old` holds after `image` is written through
// a map of `mapped` (by default kData and kZerosAsData, as the map tool
// maps them): every mapped block of the map's holds the image's bytes, and
// every other byte is as it was, in an I/O block with mapped bytes too.
std::string written_through_map(std::string old, const std::string &image,
                                std::vector<Stretch> mapped = {})
{
    if (mapped.empty()) {
        mapped = kData;
        mapped.push_back(kZerosAsData);
    }
    for (const Stretch &stretch : mapped) {
        for (uint64_t block = stretch.offset / kMapBlock;
             block <= (stretch.offset + stretch.length - 1) / kMapBlock; block++) {
            uint64_t at = block * kMapBlock;
            old.replace(at, std::min(kMapBlock, image.size() - at), image.substr(at, kMapBlock));
        }
    }
    return old;
}

// `text` with the first `from` in it made `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Where the value of the element `name` begins in `text`, and its length,
// the spaces about it left out.
std::pair<size_t, size_t> value_of(const std::string &text, const std::string &name)
{
    size_t at = text.find("<" + name + ">");
    EXPECT_NE(at, std::string::npos) << name;
    at = text.find_first_not_of(' ', at + name.size() + 2);
    return {at, text.find_first_of(" <", at) - at};
}

// The map's text with its own checksum, in `element`, made again.
std::string resigned(std::string text, DigestKind kind, const std::string &element)
{
    const auto [at, length] = value_of(text, element);
    const size_t size = 2 * varnel::tool::digest_size(kind);
    text.replace(at, length, std::string(size, '0'));
    text.replace(at, size, varnel::tool::digest_of(kind, text).hex());
    return text;
}

// The map of `image` (its bytes), of version 2.0 as the map tool wrote it,
// in the form of version 1.3: SHA-1 digests in "sha1" attributes, no
// ChecksumType, the map's own in BmapFileSHA1.
std::string as_version_1_3(const std::string &map, const std::string &image)
{
    std::string text = replaced(map, "version=\"2.0\"", "version=\"1.3\"");
    const size_t type = text.find("<ChecksumType>");
    const size_t line = text.rfind('\n', type) + 1;
    text.erase(line, text.find('\n', type) + 1 - line);
    const auto [value, length] = value_of(text, "BmapFileChecksum");
    text.replace(value, length, "0");
    text = replaced(text, "<BmapFileChecksum>", "<BmapFileSHA1>");
    text = replaced(text, "</BmapFileChecksum>", "</BmapFileSHA1>");
    const std::string attribute = "chksum=\"";
    for (size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at)) {
        const size_t quote = text.find('"', at + attribute.size());
        const size_t begins = text.find('>', quote) + 1;
        const std::string blocks = text.substr(begins, text.find('<', begins) - begins);
        const size_t dash = blocks.find('-');
        const uint64_t first = std::stoull(blocks);
        const uint64_t last =
            dash == std::string::npos ? first : std::stoull(blocks.substr(dash + 1));
        const std::string bytes = image.substr(first * kMapBlock, (last + 1 - first) * kMapBlock);
        const std::string sha1 =
            "sha1=\"" + varnel::tool::digest_of(DigestKind::kSha1, bytes).hex() + "\"";
        text.replace(at, quote + 1 - at, sha1);
        at += sha1.size();
    }
    return resigned(text, DigestKind::kSha1, "BmapFileSHA1");
}

class ToolBmap : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        std::string why = sandbox.loop_unavailable();
        if (!why.empty())
            GTEST_SKIP() << "needs loop devices: " << why;
        image_ = make_image(kImage, 30);
        create_map(kImage, kMap);
        node_ = sandbox.add_loop_partition("system", kSize).node();
        restore();
    }

    // The partition as each test begins.
    void restore() { vt::write_range(node_, 0, old_); }
    json written(const ToolRun &run)
    {
        EXPECT_EQ(run.status, 0) << describe(run);
        json summary = json::parse(run.out, nullptr, false);
        EXPECT_FALSE(summary.is_discarded()) << describe(run);
        return summary;
    }
    // The partition holds the image as written through its map.
    void expect_written()
    {
        EXPECT_TRUE(vt::read_file(node_) == written_through_map(old_, image_))
            << "the partition is not the image written through its map";
    }
    void expect_unchanged()
    {
        EXPECT_TRUE(vt::read_file(node_) == old_) << "the partition changed";
    }

    static constexpr uint64_t kSize = 8 * MiB;
    const std::string kImage = "/images/rootfs.img";
    const std::string kMap = "/images/rootfs.bmap";
    std::string image_;
    std::string node_;
    const std::string old_ = vt::pattern(kSize, 31);
};

// ---- writing through a map ----

TEST_F(ToolBmap, AnImageWithHolesIsWrittenThroughItsMapFromAFileAStreamOrCompressed)
{
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string input;  // fed through a pipe, where not empty
        std::string map;    // the map the summary names
    };
    std::vector<Case> cases = {
        {"a file and its map", {"write", "system", kImage, "--bmap", kMap}, "", kMap},
        {"standard input", {"write", "system", "-", "--bmap", kMap}, kImage, kMap},
    };
    // Maps are made of the image before it is compressed, and kept beside
    // the compressed file under the image's name.
    vt::write_file("/images/packed.img", image_);
    ASSERT_EQ(truncate("/images/packed.img", static_cast<off_t>(kImageSize)), 0);
    vt::write_file("/images/packed.img.bmap", vt::read_file(kMap));
    for (const vt::Compressor &compressor : vt::compressors()) {
        std::string path = vt::compress(compressor, "/images/packed.img");
        cases.push_back({std::string(compressor.name) + ", its map found beside it",
                         {"write", "system", path},
                         "",
                         "/images/packed.img.bmap"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        ToolRun run = c.input.empty() ? run_tool(args) : vt::run_tool_from_pipe(args, c.input);
        json summary = written(run);
        EXPECT_EQ(summary["block_map"], c.map);
        EXPECT_EQ(summary["image_size"], kImageSize);
        // The image's mapped bytes are written: 12 map blocks, and the
        // 1000 bytes of the last (its I/O block completed with the
        // partition's own bytes, which are not counted); block 4, zeros
        // mapped, is erased; the rest of the image is stepped over, byte
        // for byte, in I/O blocks with mapped data too.
        EXPECT_EQ(summary["bytes_written"], 12 * kMapBlock + 1000) << summary;
        EXPECT_EQ(summary["bytes_erased"], kBlock) << summary;
        EXPECT_EQ(summary["bytes_skipped"], kImageSize - 12 * kMapBlock - 1000 - kBlock) << summary;
        expect_written();

        // Written onto zeros, the partition is the image byte for byte.
        vt::write_range(node_, 0, std::string(kSize, '\0'));
        ToolRun human =
            c.input.empty() ? run_tool(c.args) : vt::run_tool_from_pipe(c.args, c.input);
        EXPECT_EQ(human.status, 0) << describe(human);
        EXPECT_TRUE(same_file_bytes("/images/packed.img", node_, kImageSize));
        const std::string source = c.input.empty() ? c.args[2] : "standard input";
        const std::string said = lines(human.err).empty() ? "" : lines(human.err).back();
        EXPECT_EQ(said.rfind("wrote " + source + " onto system in ", 0), 0u) << said;
        const size_t time = said.find(" s: ");
        ASSERT_NE(time, std::string::npos) << said;
        EXPECT_EQ(said.substr(time + 4), "an image of 6.0 MiB, 49.0 KiB written, 512.0 KiB "
                                         "erased, 5.5 MiB left as they were");

        std::vector<std::string> verify = c.args;
        verify[0] = "verify";
        ToolRun verified =
            c.input.empty() ? run_tool(verify) : vt::run_tool_from_pipe(verify, c.input);
        EXPECT_EQ(verified.status, 0) << describe(verified);
        const std::string checked = lines(verified.err).empty() ? "" : lines(verified.err).back();
        EXPECT_EQ(checked.rfind("system holds " + source +
                                    ": 561.0 KiB compared, 5.5 MiB left open by the image, in ",
                                0),
                  0u)
            << verified.err;
    }
}

TEST_F(ToolBmap, TheMapBesideTheImageIsFoundAsItsNameWithBmapAfterEachExtensionIsTakenOff)
{
    const std::string path = "/images/fw.img";
    vt::write_file(path, image_);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kImageSize)), 0);
    const std::string xz = vt::compress(vt::compressor("xz"), path);
    const std::string map = vt::read_file(kMap);
    // Each name in turn, the most particular first.
    for (const std::string &beside :
         std::vector<std::string>{"/images/fw.bmap", "/images/fw.img.bmap", xz + ".bmap"}) {
        SCOPED_TRACE(beside);
        vt::write_file(beside, map);
        restore();
        ToolRun run = run_tool({"write", "system", xz, "--json"});
        json summary = written(run);
        EXPECT_EQ(summary["block_map"], beside);
        EXPECT_EQ(lines(run.err).front(), "varnel: using the block map " + beside +
                                              " found beside " + xz +
                                              " (--no-bmap to do without): 141 of its 1537 "
                                              "blocks of 4096 bytes mapped")
            << run.err;
        expect_written();
    }
    // A folder of the name is no map; an image named as a map is not its
    // own.
    ASSERT_EQ(mkdir("/images/dir.img.bmap", 0755), 0);
    vt::write_file("/images/dir.img", image_);
    ToolRun run = run_tool({"verify", "system", "/images/dir.img", "--json"});
    EXPECT_EQ(json::parse(run.out, nullptr, false)["block_map"], nullptr) << describe(run);
    vt::write_file("/images/self.bmap", image_);
    run = run_tool({"verify", "system", "/images/self.bmap", "--json"});
    EXPECT_EQ(json::parse(run.out, nullptr, false)["block_map"], nullptr) << describe(run);
}

TEST_F(ToolBmap, NoBmapWritesTheWholeImageAndReadsNoMap)
{
    // A map beside the image that would be refused: --no-bmap never reads
    // it.
    vt::write_file("/images/rootfs.img.bmap", "not a map");
    ToolRun run = run_tool({"write", "system", kImage, "--no-bmap", "--json"});
    json summary = written(run);
    EXPECT_EQ(summary["block_map"], nullptr);
    EXPECT_EQ(run.err, "");
    std::string expected = old_;
    expected.replace(0, image_.size(), image_);
    EXPECT_TRUE(vt::read_file(node_) == expected);
    EXPECT_EQ(run_tool({"verify", "system", kImage, "--no-bmap"}).status, 0);
    // Without --no-bmap, the map found is read, and refused.
    restore();
    run = run_tool({"write", "system", kImage});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("/images/rootfs.img.bmap at line 1: not XML as a block map is"),
              std::string::npos)
        << run.err;
    expect_unchanged();
}

TEST_F(ToolBmap, ARangeWhoseChecksumIsWrongStopsTheWriteThereWithTheFirstBlockAsItWas)
{
    // The map of an image that differs in one range only: its own checksum
    // is right, the range's is not this image's.
    const uint64_t changed = kData[kWrongStretch].offset + 100;
    make_image("/images/other.img", 30);
    vt::write_range("/images/other.img", changed, std::string(1, char(image_[changed] ^ 1)));
    create_map("/images/other.img", "/images/other.bmap");
    const std::string range = range_of(kData[kWrongStretch]);
    for (const std::string command : {"write", "verify"}) {
        SCOPED_TRACE(command);
        restore();
        // verify meets the range on a partition that holds the image.
        if (command == "verify")
            written(run_tool({"write", "system", kImage, "--bmap", kMap, "--json"}));
        ToolRun run = run_tool({command, "system", kImage, "--bmap", "/images/other.bmap"});
        // An image that is not what its map says is one verify cannot read.
        EXPECT_EQ(run.status, command == "verify" ? 2 : 1) << describe(run);
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find("varnel: /images/rootfs.img: range " + range +
                               " of /images/other.bmap (bytes " +
                               std::to_string(kData[kWrongStretch].offset / kMapBlock * kMapBlock)),
                  std::string::npos)
            << run.err;
        if (command == "verify") {
            expect_written();
            continue;
        }
        EXPECT_NE(run.err.find("(the write stopped: system holds the image's bytes 524288 to " +
                               std::to_string(3 * kBlock) + ", its first I/O block as it was)"),
                  std::string::npos)
            << run.err;
        // The ranges before it, in blocks 1 and 2, written; the first block,
        // and the range's own block and all after it, as they were.
        const std::string now = vt::read_file(node_);
        const std::string through = written_through_map(old_, image_);
        EXPECT_TRUE(now.substr(0, kBlock) == old_.substr(0, kBlock));
        EXPECT_TRUE(now.substr(kBlock, 2 * kBlock) == through.substr(kBlock, 2 * kBlock));
        EXPECT_TRUE(now.substr(3 * kBlock) == old_.substr(3 * kBlock));
    }
}

TEST_F(ToolBmap, MapsThatCannotBeTrustedAreRefusedBeforeAnythingIsWritten)
{
    const std::string map = vt::read_file(kMap);
    // A range changed by hand, its checksum not made again.
    std::string edited = replaced(map, "> 0-2 <", "> 0-1 <");
    ASSERT_NE(edited, map);
    // A bigger image with the same data, and its map.
    vt::write_file("/images/big.img", image_);
    ASSERT_EQ(truncate("/images/big.img", static_cast<off_t>(kSize + MiB)), 0);
    create_map("/images/big.img", "/images/big.bmap");
    vt::write_file("/images/small.img", image_.substr(0, 5 * MiB));
    const std::string simg = "/images/system.simg";
    vt::write_file(simg, vt::SparseImage().raw(vt::pattern(8 * KiB, 32)).bytes());
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string said;
        std::string input = "";
    } cases[] = {
        {"a map whose own checksum does not match",
         {"write", "system", kImage, "--bmap", "/images/edited.bmap"},
         "varnel: /images/edited.bmap: the map does not match its own checksum: "
         "BmapFileChecksum gives "},
        {"a map of an image larger than the partition",
         {"write", "system", "/images/big.img", "--bmap", "/images/big.bmap"},
         "varnel: /images/big.img is an image of 9.0 MiB (9437184 bytes), larger than system, "
         "which holds 8.0 MiB (8388608 bytes): nothing was written"},
        {"the same through a pipe",
         {"write", "system", "-", "--bmap", "/images/big.bmap"},
         "varnel: standard input is an image of 9.0 MiB (9437184 bytes), larger than system",
         "/images/big.img"},
        {"a map of another image's size",
         {"write", "system", "/images/small.img", "--bmap", kMap},
         "varnel: /images/small.img holds 5242880 bytes, where its block map " + kMap +
             " gives an image of 6292456 (ImageSize): the map is another image's"},
        {"an Android sparse image",
         {"write", "system", simg, "--bmap", kMap},
         "varnel: --bmap " + kMap +
             ": /images/system.simg is an Android sparse image, and a block map describes a "
             "raw image"},
        {"a file that is no map",
         {"write", "system", kImage, "--bmap", simg},
         "varnel: /images/system.simg at line 1: not XML as a block map is: "},
        {"a missing map",
         {"write", "system", kImage, "--bmap", "/images/none"},
         "varnel: cannot open /images/none"},
    };
    vt::write_file("/images/edited.bmap", edited);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run = c.input.empty() ? run_tool(c.args) : vt::run_tool_from_pipe(c.args, c.input);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind(c.said, 0), 0u) << run.err;
        expect_unchanged();
    }
}

TEST_F(ToolBmap, AStreamShorterOrLongerThanItsMapStopsTheWriteWithTheFirstBlockAsItWas)
{
    // Cut inside the zeros written as data, or one byte over.
    vt::write_file("/images/short.img", image_.substr(0, kZerosAsData.offset + 1000));
    vt::write_file("/images/long.img", image_ + "!");
    struct Case {
        const char *what;
        std::string input;
        std::string said;
    } cases[] = {
        {"shorter", "/images/short.img",
         "varnel: standard input ends after " + std::to_string(kZerosAsData.offset + 1000) +
             " bytes, before the 6292456 its block map " + kMap + " gives (ImageSize)"},
        {"longer", "/images/long.img",
         "varnel: standard input goes on past the 6292456 bytes its block map " + kMap +
             " gives (ImageSize)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        ToolRun run = vt::run_tool_from_pipe({"write", "system", "-", "--bmap", kMap}, c.input);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind(c.said + " (the write stopped: system holds the image's bytes", 0),
                  0u)
            << run.err;
        EXPECT_TRUE(vt::read_range(node_, 0, kBlock) == old_.substr(0, kBlock));
    }
}

TEST_F(ToolBmap, AVersion1MapOfSha1DigestsIsTakenAsTheMapToolTakesIt)
{
    const std::string old_map = as_version_1_3(vt::read_file(kMap), image_);
    vt::write_file("/images/v1.bmap", old_map);
    // The fixture is a map of that version as the map tool reads it.
    std::string output;
    EXPECT_EQ(map_tool_copy("/images/v1.bmap", kImage, "/tmp/copy", kImageSize, &output), 0)
        << output;
    EXPECT_NE(output.find("block map format version 1.3"), std::string::npos) << output;
    EXPECT_TRUE(same_file_bytes(kImage, "/tmp/copy", kImageSize));

    json summary =
        written(run_tool({"write", "system", kImage, "--bmap", "/images/v1.bmap", "--json"}));
    EXPECT_EQ(summary["block_map"], "/images/v1.bmap");
    expect_written();

    // Its SHA-1 digests are checked as the newer maps' are.
    std::string other = image_;
    other[kData[kWrongStretch].offset] ^= 1;
    vt::write_file("/images/other.img", other);
    restore();
    ToolRun run = run_tool({"write", "system", "/images/other.img", "--bmap", "/images/v1.bmap"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(
        run.err.find("range " + range_of(kData[kWrongStretch]) + " of /images/v1.bmap (bytes "),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("has the SHA-1 "), std::string::npos) << run.err;
}

TEST_F(ToolBmap, AMapBesideAnAndroidSparseImageIsNotUsedAndSaysSo)
{
    const std::string simg = "/images/boot.simg";
    const std::string data = vt::pattern(8 * KiB, 33);
    vt::write_file(simg, vt::SparseImage().raw(data).bytes());
    vt::write_file("/images/boot.bmap", vt::read_file(kMap));
    ToolRun run = run_tool({"write", "system", simg, "--json"});
    json summary = written(run);
    EXPECT_EQ(summary["block_map"], nullptr);
    EXPECT_EQ(lines(run.err).front(),
              "varnel: the block map /images/boot.bmap beside it is not used: /images/boot.simg "
              "is an Android sparse image, and a block map describes a raw image")
        << run.err;
    EXPECT_TRUE(vt::read_range(node_, 0, data.size()) == data);
}

TEST_F(ToolBmap, CommandLinesThatMixMapsWrongAreUsageErrors)
{
    const std::vector<std::vector<std::string>> wrong = {
        {"write", "system", kImage, "--bmap", kMap, "--no-bmap"},
        {"verify", "system", kImage, "--bmap", kMap, "--no-bmap"},
        {"write", "system", kImage, kImage, "--bmap", kMap},
        {"write", "system", "-", "--bmap", "-"},
        {"write", "system", kImage, "--bmap="},
        {"read", "system", "/tmp/out", "--bmap", "/tmp/out.bmap", "--android-sparse"},
        {"read", "system", "-", "--bmap", "-"},
        {"read", "system", "/tmp/out", "--bmap", "-", "--json"},
        {"read", "system", "/tmp/out", "--bmap", "/tmp/out"},
    };
    for (const std::vector<std::string> &args : wrong) {
        SCOPED_TRACE(args.back());
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_NE(run.err.find("--bmap"), std::string::npos) << run.err;
        EXPECT_EQ(access("/tmp/out", F_OK), -1);
        expect_unchanged();
    }
}

// ---- the map read makes ----

TEST_F(ToolBmap, ReadWritesAMapThatTheMapToolCopiesTheImageWithAndWriteTakesBack)
{
    // The partition holds the image over zeros: its blocks of zeros, the
    // holes and the zeros written as data alike, are left out of the map.
    vt::write_range(node_, 0, std::string(kSize, '\0'));
    vt::write_range(node_, 0, image_);
    struct Case {
        const char *what;
        std::vector<std::string> options;
        uint64_t size;
    } cases[] = {
        {"the whole partition", {}, kSize},
        {"with holes", {"--sparse"}, kSize},
        {"its first bytes, ending inside a block", {"--size", "6292456"}, kImageSize},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"read",   "system",         "/tmp/read.img",
                                         "--bmap", "/tmp/read.bmap", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = run_tool(args);
        ASSERT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(json::parse(run.out)["block_map"], "/tmp/read.bmap");
        const std::string text = vt::read_file("/tmp/read.bmap");
        const varnel::tool::BlockMap map = varnel::tool::parse_block_map(text, "read.bmap");
        EXPECT_EQ(map.version, "2.0");
        EXPECT_EQ(map.image_size, c.size);
        EXPECT_EQ(map.block_size, kMapBlock);
        // The data's map blocks alone: 3 + 5 + 2 + 2 + 1.
        EXPECT_EQ(map.mapped_count, 13u) << text;
        EXPECT_EQ(map.ranges.size(), kData.size()) << text;

        std::string output;
        EXPECT_EQ(map_tool_copy("/tmp/read.bmap", "/tmp/read.img", "/tmp/copy", c.size, &output), 0)
            << output;
        EXPECT_TRUE(same_file_bytes(node_, "/tmp/copy", c.size));

        // Written back through its map, found beside it, onto a partition of
        // other bytes: the zeros are not in this map, and stay as they were.
        vt::write_range(node_, 0, old_);
        EXPECT_EQ(written(run_tool({"write", "system", "/tmp/read.img", "--json"}))["block_map"],
                  "/tmp/read.bmap");
        EXPECT_TRUE(vt::read_range(node_, 0, kImageSize) ==
                    written_through_map(old_, image_, kData).substr(0, kImageSize));
        vt::write_range(node_, 0, std::string(kSize, '\0'));
        vt::write_range(node_, 0, image_);
    }
}

}  // namespace
