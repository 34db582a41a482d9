// SPDX-License-Identifier: Apache-2.0
// The block map reader, writer and source on their own objects: maps that
// the packaged mapping tool's create makes of real images with holes, and
// maps made wrong one way at a time (each with its own checksum made right,
// so that what is wrong is what the case says), and an image read through
// its map, the range whose digest is wrong failing at its last bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "image_files.h"
#include "images/bmap.h"
#include "images/bmap_source.h"
#include "images/digest.h"
#include "pattern.h"
#include "program.h"
#include "sandbox.h"

namespace {

using varnel::tool::BlockMap;
using varnel::tool::BmapSource;
using varnel::tool::DigestKind;
using varnel::tool::Extent;
using varnel::tool::parse_block_map;
using vt::failure_of;

// Checks block maps in three stages: text parsed into a BlockMap, a BlockMap built from blocks and
// printed as text, and a BmapSource serving an image by its map. The parser tests need no image:
// they start from one consistent ten-block map and change a single piece of it, so the helpers
// that build and edit that text carry most of the cases. The source tests put a real image and its
// map in the sandbox, then change the image after the map is made where a mismatch is wanted.
// Refusals are compared by message, since the wording names the map, and often the line, at fault.
constexpr uint64_t KiB = 1024;

// A map of version 2.0 around `fields` and `ranges` (the elements as
// written), its BmapFileChecksum made right unless `checksum` is given.
std::string map_text(const std::string &fields, const std::string &ranges,
                     const std::string &version = "2.0", const char *checksum = nullptr,
                     DigestKind kind = DigestKind::kSha256)
{
    // Two hexadecimal digits per byte: 64 zeros for SHA-256, 40 for SHA-1. The checksum covers the
    // map with its own digits written as zeros, so the text is first built with this run in place.
    const std::string zeros(2 * varnel::tool::digest_size(kind), '0');
    std::string text = "<?xml version=\"1.0\" ?>\n<bmap version=\"" + version + "\">\n" + fields +
                       "  <BmapFileChecksum> " + zeros + " </BmapFileChecksum>\n  <BlockMap>\n" +
                       ranges + "  </BlockMap>\n</bmap>\n";
    // The search takes the first such run, so the fields, which come before the checksum, must not
    // hold one themselves.
    const size_t at = text.find(zeros);
    // The digest is computed as an argument, before replace touches the text, so it still sees the
    // zeros. A given checksum may have another length, as "abc" does in the refusal cases.
    text.replace(at, zeros.size(),
                 checksum ? std::string(checksum) : varnel::tool::digest_of(kind, text).hex());
    return text;
}

// Ten blocks of 4096 bytes, three of them mapped.
const std::string kFields = "  <ImageSize> 40960 </ImageSize>\n"
                            "  <BlockSize> 4096 </BlockSize>\n"
                            "  <BlocksCount> 10 </BlocksCount>\n"
                            "  <MappedBlocksCount> 3 </MappedBlocksCount>\n"
                            "  <ChecksumType> sha256 </ChecksumType>\n";
// Well formed but the digest of nothing in particular: these maps are parsed without an image, so
// no range is ever compared with it.
const std::string kDigest = std::string(64, 'a');
// Blocks 2, 3 and 7 make the three that MappedBlocksCount states; a case that changes the ranges
// must keep that total unless the total is its subject. Built from kDigest at start-up, so it must
// stay below it.
const std::string kRanges = "    <Range chksum=\"" + kDigest + "\"> 2-3 </Range>\n" +
                            "    <Range chksum=\"" + kDigest + "\"> 7 </Range>\n";

// `text` without the line that holds `marker`.
std::string without_line(std::string text, const std::string &marker)
{
    size_t at = text.find(marker);
    // An ASSERT cannot be used in a function that returns a value, so a missing marker is recorded
    // here and the text is returned unchanged below.
    EXPECT_NE(at, std::string::npos) << marker;
    if (at == std::string::npos)
        return text;
    // For a marker on the first line rfind gives npos, and adding 1 wraps that to 0, the start of
    // the text.
    size_t begins = text.rfind('\n', at) + 1;
    // The line goes together with its newline, so the lines after it move up by one.
    return text.erase(begins, text.find('\n', at) + 1 - begins);
}

// Replaces only the first occurrence of `from`, which is why cases include the delimiters: "> 10
// <" picks out the block count, and "> 3 <" the mapped count. Replacing kDigest in kRanges changes
// range 2-3 and leaves range 7 alone. Applied to finished map text, it leaves the checksum as it
// was before the edit.
std::string with(const std::string &text, const std::string &from, const std::string &to)
{
    std::string out = text;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? out : out.replace(at, from.size(), to);
}

// The numbers agree with each other: 40960 / 4096 gives 10 blocks, and the ranges hold 2 + 1
// mapped ones. A range written as a single number has equal first and last.
TEST(BmapReader, AConsistentMapIsReadWhole)
{
    BlockMap map = parse_block_map(map_text(kFields, kRanges), "m.bmap");
    EXPECT_EQ(map.version, "2.0");
    EXPECT_EQ(map.image_size, 40960u);
    EXPECT_EQ(map.block_size, 4096u);
    EXPECT_EQ(map.blocks_count, 10u);
    EXPECT_EQ(map.mapped_count, 3u);
    EXPECT_EQ(map.checksum, DigestKind::kSha256);
    ASSERT_EQ(map.ranges.size(), 2u);
    EXPECT_EQ(map.ranges[0].first, 2u);
    EXPECT_EQ(map.ranges[0].last, 3u);
    EXPECT_EQ(map.ranges[1].first, 7u);
    EXPECT_EQ(map.ranges[1].last, 7u);
    EXPECT_EQ(map.ranges[1].digest->hex(), kDigest);
    // Block numbers are inclusive but the byte end is exclusive: range 7 runs from 28672 up to
    // 32768.
    EXPECT_EQ(map.offset(map.ranges[1]), 7 * 4096u);
    EXPECT_EQ(map.end(map.ranges[1]), 8 * 4096u);
}

TEST(BmapReader, OlderAndLaterMapsAreReadAsTheirVersionsWriteThem)
{
    const std::string sha1 = std::string(40, 'b');
    // Version 1.0: SHA-1 in "sha1", no type, no checksum of its own; an
    // element of a later minor version, and ranges without digests.
    const std::string old = "<bmap version=\"1.0\"><ImageSize>10000</ImageSize>"
                            "<BlockSize>4096</BlockSize><BlocksCount>3</BlocksCount>"
                            "<MappedBlocksCount>2</MappedBlocksCount><Later><Range>9</Range>"
                            "</Later><BlockMap><Range sha1=\"" +
                            sha1 + "\">0</Range><Range>2</Range></BlockMap></bmap>";
    // The <Range> inside <Later> names block 9 of a three-block image; were it taken as a real
    // range, the map would be refused or the count of two below would fail.
    BlockMap map = parse_block_map(old, "old.bmap");
    EXPECT_EQ(map.checksum, DigestKind::kSha1);
    ASSERT_EQ(map.ranges.size(), 2u);
    EXPECT_EQ(map.ranges[0].digest->hex(), sha1);
    EXPECT_FALSE(map.ranges[1].digest);
    // The image's last block ends with it.
    EXPECT_EQ(map.end(map.ranges[1]), 10000u);
    // A later 2.x with SHA-1 named as its type.
    map = parse_block_map(map_text(with(kFields, "sha256", "sha1"),
                                   "    <Range chksum=\"" + sha1 + "\"> 2-4 </Range>\n", "2.7",
                                   nullptr, DigestKind::kSha1),
                          "later.bmap");
    EXPECT_EQ(map.checksum, DigestKind::kSha1);
}

TEST(BmapReader, EachWayAMapIsWrongIsRefusedWithTheMapAndTheLineNamed)
{
    // Edits made inside map_text's arguments get a matching checksum; edits made around its result
    // do not. The changed-map case relies on this: moving range 7 to 8 still gives three mapped
    // blocks in order within the image, so only the checksum can tell.
    const std::string fields = kFields;
    struct Case {
        const char *what;
        std::string text;
        std::string said;
    } cases[] = {
        {"not XML", "<bmap version=\"2.0\"><ImageSize>",
         "m.bmap at line 1: not XML as a block map is: "},
        {"another root", "<map/>",
         "m.bmap at line 1: is no block map: it begins with <map>, not <bmap>"},
        {"no version", with(map_text(fields, kRanges), " version=\"2.0\"", ""),
         "m.bmap at line 2: <bmap> gives no version"},
        {"a version of no number", map_text(fields, kRanges, "two"),
         "m.bmap at line 2: version \"two\" is not MAJOR.MINOR"},
        {"version 3", map_text(fields, kRanges, "3.0"),
         "m.bmap at line 2: a block map of version 3.0, where varnel reads 1.x and 2.x"},
        {"a document type", "<!DOCTYPE bmap [<!ENTITY a \"b\">]><bmap version=\"2.0\"/>",
         "m.bmap at line 1: a document type declaration, which no block map holds"},
        {"no image size", map_text(with(fields, "  <ImageSize> 40960 </ImageSize>\n", ""), kRanges),
         "m.bmap: no <ImageSize>"},
        {"a size of letters", map_text(with(fields, "40960", "4O960"), kRanges),
         "m.bmap at line 3: <ImageSize> holds \"4O960\", not a number"},
        {"a size past 64 bits", map_text(with(fields, "40960", "18446744073709551616"), kRanges),
         "m.bmap at line 3: <ImageSize> holds \"18446744073709551616\", not a number"},
        {"a field twice", map_text(fields + "  <BlockSize> 4096 </BlockSize>\n", kRanges),
         "m.bmap at line 8: a second <BlockSize>"},
        {"an element inside a value", map_text(with(fields, "40960", "<b>40960</b>"), kRanges),
         "m.bmap at line 3: <b> inside an element that holds a value"},
        {"blocks of no bytes", map_text(with(fields, "> 4096 <", "> 0 <"), kRanges),
         "m.bmap: <BlockSize> 0, where a block holds from 1 to 4294967295 bytes"},
        {"a count of blocks that is not the image's",
         map_text(with(fields, "> 10 <", "> 11 <"), kRanges),
         "m.bmap: <BlocksCount> 11, where an image of 40960 bytes holds 10 blocks of 4096"},
        {"a count of mapped blocks that is not the ranges'",
         map_text(with(fields, "> 3 <", "> 4 <"), kRanges),
         "m.bmap: <MappedBlocksCount> 4, where its ranges hold 3 blocks"},
        {"an unknown checksum type", map_text(with(fields, "sha256", "md5"), kRanges),
         "m.bmap at line 7: <ChecksumType> \"md5\", where varnel knows sha1 and sha256"},
        {"no checksum type in 2.0",
         map_text(with(fields, "  <ChecksumType> sha256 </ChecksumType>\n", ""), kRanges),
         "m.bmap: no <ChecksumType>"},
        {"a range backwards", map_text(fields, with(kRanges, "2-3", "3-2")),
         "m.bmap at line 10: <Range> holds \"3-2\", not FIRST-LAST or a block number"},
        {"ranges out of order", map_text(fields, with(kRanges, "> 7 <", "> 1 <")),
         "m.bmap at line 11: range 1 after 2-3: the ranges must come in order, none overlapping"},
        {"ranges overlapping", map_text(fields, with(kRanges, "> 7 <", "> 3 <")),
         "m.bmap at line 11: range 3 after 2-3: the ranges must come in order, none overlapping"},
        {"a range past the image", map_text(fields, with(kRanges, "> 7 <", "> 10 <")),
         "m.bmap: range 10 goes past the image's 10 blocks"},
        {"a digest that is no hexadecimal", map_text(fields, with(kRanges, "aaaa", "aaag")),
         "m.bmap at line 10: range 2-3 has the checksum \"aaag"},
        {"a digest of the other kind",
         map_text(fields, with(kRanges, kDigest, std::string(40, 'a'))),
         "m.bmap: range 2-3 has a checksum of 20 bytes, where its ChecksumType, sha256, has 32"},
        {"two digests on a range",
         map_text(fields, with(kRanges, "<Range chksum", "<Range sha1=\"\" chksum")),
         "m.bmap at line 10: a <Range> with two checksums"},
        {"a map changed after it was made", with(map_text(fields, kRanges), "> 7 <", "> 8 <"),
         "m.bmap: the map does not match its own checksum: BmapFileChecksum gives "},
        {"no checksum of its own in 2.0",
         without_line(map_text(fields, kRanges), "<BmapFileChecksum>"),
         "m.bmap: no <BmapFileChecksum>, the map's checksum of itself"},
        {"its checksum as a reference",
         with(map_text(fields, kRanges), "<BmapFileChecksum> ", "<BmapFileChecksum> &#x30;"),
         "m.bmap at line 8: the map's own checksum is not written as plain hexadecimal digits"},
        {"its checksum of another kind", map_text(fields, kRanges, "2.0", "abc"),
         "m.bmap at line 8: BmapFileChecksum \"abc\" is no SHA-256 in hexadecimal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string failure = failure_of([&] { parse_block_map(c.text, "m.bmap"); });
        // rfind from position 0 can match only at the start, so this tests a prefix. Some expected
        // texts stop early because what follows is a parser's wording or a computed digest.
        EXPECT_EQ(failure.rfind(c.said, 0), 0u) << failure << "\n" << c.text;
    }
}

// The image is 20580 bytes: blocks 0-1 data, 2-3 zeros, 4 data, and block 5 only 100 bytes long.
// That gives six blocks, four of them mapped, in two ranges.
TEST(BmapWriter, AMapBuiltAsAnImageIsReadComesBackTheSame)
{
    // Blocks of data, of zeros, data again, and a short last one.
    const std::string image = vt::pattern(8 * KiB, 1) + std::string(8 * KiB, '\0') +
                              vt::pattern(4 * KiB, 2) + vt::pattern(100, 3);
    varnel::tool::BlockMapBuilder builder(image.size(), 4096);
    for (size_t at = 0; at < image.size(); at += 4096) {
        std::string block = image.substr(at, 4096);
        // A block counts as mapped if it has one byte that is not zero. The last substr is clipped
        // to 100 bytes, so the builder is given the short block's true size.
        builder.add(block.data(), block.size(), block.find_first_not_of('\0') != std::string::npos);
    }
    BlockMap built = builder.finish();
    const std::string text = varnel::tool::block_map_text(built);
    BlockMap map = parse_block_map(text, "built.bmap");
    EXPECT_EQ(map.version, "2.0");
    EXPECT_EQ(map.blocks_count, 6u);
    EXPECT_EQ(map.mapped_count, 4u);
    ASSERT_EQ(map.ranges.size(), 2u);
    EXPECT_EQ(varnel::tool::range_text(map.ranges[0]), "0-1");
    EXPECT_EQ(varnel::tool::range_text(map.ranges[1]), "4-5");
    EXPECT_EQ(*map.ranges[0].digest,
              varnel::tool::digest_of(DigestKind::kSha256, image.substr(0, 8 * KiB)));
    // The second digest covers the 4196 bytes the image really has from block 4 on, with no
    // padding to a full block.
    EXPECT_EQ(*map.ranges[1].digest,
              varnel::tool::digest_of(DigestKind::kSha256, image.substr(16 * KiB)));
    // Printing the parsed map must reproduce the text exactly, so nothing the writer puts out is
    // lost or reordered by the reader.
    EXPECT_EQ(varnel::tool::block_map_text(map), text);
}

// Gives each test an image with holes, a map made from it, and a way to open the two together.
// Making and opening are separate so that a test can alter the image in between, while the map
// still describes the old one.
class BmapSourceTest : public vt::SandboxTest {
protected:
    // An image with holes and its map, by the map tool's create.
    void make(const std::string &image, const std::string &map)
    {
        // The 6 KiB of data reach into a second 4 KiB block, so the map's first range covers 8
        // KiB.
        vt::write_file(image, vt::pattern(6 * KiB, 4));
        // Starts at block 10 and fills blocks 10 to 12 exactly; the gap before it is left
        // unwritten.
        vt::write_range(image, 40 * KiB, vt::pattern(12 * KiB, 5));
        // Extends the file to 25 blocks without writing, which leaves a hole at the end as well.
        ASSERT_EQ(truncate(image.c_str(), 100 * KiB), 0);
        std::string output;
        ASSERT_EQ(vt::run_program({"/usr/bin/bmaptool", "create", "-o", map, image}, &output), 0)
            << output;
    }
    std::unique_ptr<BmapSource> open(const std::string &image, const std::string &map)
    {
        // The paths are passed along beside the opened source and the parsed map because the
        // failure messages name both files.
        return std::make_unique<BmapSource>(varnel::tool::open_source({image}),
                                            parse_block_map(vt::read_file(map), map), image, map);
    }
};

TEST_F(BmapSourceTest, TheRangesComeAsDataAndTheRestAsDontCare)
{
    make("/tmp/a.img", "/tmp/a.bmap");
    std::unique_ptr<BmapSource> source = open("/tmp/a.img", "/tmp/a.bmap");
    EXPECT_EQ(source->description(), "raw image with a block map");
    EXPECT_EQ(source->size(), 100 * KiB);
    vt::WholeImage whole = vt::read_whole(*source, 1000);
    // The holes must come out as the zeros the file reads back there. EXPECT_TRUE on the
    // comparison keeps a failure from printing both 100 KiB strings.
    EXPECT_TRUE(whole.bytes == vt::read_file("/tmp/a.img"));
    using Kind = Extent::Kind;
    // The lengths add up to the image's 100 KiB: 8 + 32 + 12 + 48. The first is 8 and not 6
    // because a map counts in whole blocks.
    const std::vector<std::pair<Kind, uint64_t>> expected = {{Kind::kData, 8 * KiB},
                                                             {Kind::kDontCare, 32 * KiB},
                                                             {Kind::kData, 12 * KiB},
                                                             {Kind::kDontCare, 48 * KiB}};
    ASSERT_EQ(whole.extents.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(whole.extents[i].kind, expected[i].first) << i;
        EXPECT_EQ(whole.extents[i].length, expected[i].second) << i;
    }
}

TEST_F(BmapSourceTest, ARangeThatDoesNotMatchFailsOnlyAtItsLastBytes)
{
    make("/tmp/a.img", "/tmp/a.bmap");
    // Lands inside the second mapped range, 40 to 52 KiB, after its digest was recorded; the first
    // range still matches.
    vt::write_range("/tmp/a.img", 45 * KiB, "changed");
    std::unique_ptr<BmapSource> source = open("/tmp/a.img", "/tmp/a.bmap");
    Extent extent;
    char buffer[4096];
    ASSERT_TRUE(source->next(&extent));
    // Drains the first range to its end, where read_data returns 0; being intact, it must pass its
    // own check.
    while (source->read_data(buffer, sizeof(buffer)) > 0) {
    }
    // Steps onto the don't-care extent, which has no data to read, and the next call moves on to
    // the changed range.
    ASSERT_TRUE(source->next(&extent));
    ASSERT_TRUE(source->next(&extent));
    ASSERT_EQ(extent.kind, Extent::Kind::kData);
    // Every byte of the range but its last is handed over.
    uint64_t left = extent.length;
    while (left > 1) {
        // Asking for at most left - 1 bytes holds back the final one: with full reads, 12288 bytes
        // go as 4096, 4096 and 4095, leaving 1.
        size_t n = source->read_data(buffer, std::min<uint64_t>(sizeof(buffer), left - 1));
        // A read of nothing would leave `left` unchanged and the loop running forever, so it ends
        // the test.
        ASSERT_GT(n, 0u);
        left -= n;
    }
    // This call takes the one remaining byte, which completes the range and lets its digest be
    // compared. The byte end in the message is exclusive: 13 * 4096 = 53248.
    std::string failure = failure_of([&] { source->read_data(buffer, sizeof(buffer)); });
    EXPECT_EQ(failure.rfind("/tmp/a.img: range 10-12 of /tmp/a.bmap (bytes 40960 to 53248) has "
                            "the SHA-256 ",
                            0),
              0u)
        << failure;
}

TEST_F(BmapSourceTest, AnImageOfAnotherSizeIsRefusedBeforeItIsRead)
{
    make("/tmp/a.img", "/tmp/a.bmap");
    // Growing the file by 4 KiB leaves each mapped range in place with its digest still right, so
    // only the size can give the mismatch away.
    ASSERT_EQ(truncate("/tmp/a.img", 104 * KiB), 0);
    // Only opening happens inside the lambda, with no call to next or read_data, so the refusal
    // has to come from constructing the source.
    EXPECT_EQ(failure_of([&] { open("/tmp/a.img", "/tmp/a.bmap"); }),
              "/tmp/a.img holds 106496 bytes, where its block map /tmp/a.bmap gives an image of "
              "102400 (ImageSize): the map is another image's");
}

}  // namespace
