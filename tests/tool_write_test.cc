// SPDX-License-Identifier: Apache-2.0
// varnel write, read and verify, run as a user runs them, on the sandbox's
// partitions (real loop devices, fault disks, plain files) and on image
// files: images made by mke2fs and img2simg, by hand with holes, by the
// tests' own sparse writer (pieces, CRC32 chunks, every malformed kind),
// compressed by gzip, xz, zstd and bzip2 or not, from files and pipes.
// The partitions are compared byte for byte, and the images read back are
// judged by simg2img, cmp and e2fsck.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compressed_file.h"
#include "sandbox.h"
#include "sparse_image.h"
#include "tool_support.h"

namespace {

using nlohmann::json;
using vt::describe;
using vt::lines;
using vt::run_tool;
using vt::SparseImage;
using vt::ToolRun;

// KiB is declared before MiB in one declaration because MiB is computed from it. Both are 64-bit,
// so products such as 40 * MiB and sums with file sizes stay in unsigned 64-bit arithmetic.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// The library's I/O block.
constexpr uint64_t kBlock = 512 * KiB;

// The last line the tool wrote on standard error: its own, after what the
// library said.
std::string last_line(const std::string &text)
{
    std::vector<std::string> all = lines(text);
    // Empty text has no lines, and back() on an empty vector is undefined, so a tool that said
    // nothing gives "". The caller's comparison then fails with a message instead of the test
    // crashing.
    return all.empty() ? "" : all.back();
}

// Bytes that are zero nowhere, then `zeros` whole stretches of zeros.
struct Stretch {
    // Both fields are in bytes, the offset counted from the start of the image.
    uint64_t offset;
    uint64_t length;
};
// The string is taken by value, so the caller's pattern stays as it was and the changed copy is
// returned. The stretches are not checked against its length and must lie inside it. On a 4 MiB
// string, {{kBlock, 2 * kBlock}} clears bytes 524288 to 1572863, which is I/O blocks 1 and 2.
std::string with_zeros(std::string bytes, const std::vector<Stretch> &zeros)
{
    for (const Stretch &zero : zeros)
        std::memset(bytes.data() + zero.offset, 0, zero.length);
    return bytes;
}

// The function returns void because ASSERT_EQ can only be used in such functions. A failure leaves
// this helper alone: the test that called it is marked failed but runs on, here with a sparse file
// that may be missing.
void img2simg(const std::string &raw, const std::string &sparse)
{
    std::string output;
    ASSERT_EQ(vt::run_program({"/usr/bin/img2simg", raw, sparse}, &output), 0) << output;
}

// The way back from img2simg, used to judge sparse images the tool itself wrote by a program that
// shares nothing with it. As above, a failed assertion returns from the helper and not from the
// test.
void simg2img(const std::string &sparse, const std::string &raw)
{
    std::string output;
    ASSERT_EQ(vt::run_program({"/usr/bin/simg2img", sparse, raw}, &output), 0) << output;
}

// An ext4 file system of `size` bytes at `path`, made from a small tree
// (mke2fs -d): files of data, an empty one, a link, a file with a hole.
void make_ext4(const std::string &path, uint64_t size)
{
    // The path is fixed and mkdir fails where the directory exists, so a second call would fail
    // while the first tree is still there. A test that needs two file systems must give the tree
    // another name or remove it first.
    const std::string tree = "/tmp/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/etc").c_str(), 0755), 0);
    vt::write_file(tree + "/etc/hostname", "varnel\n");
    vt::write_file(tree + "/etc/empty", "");
    // 17 bytes past a whole number of KiB, so the file's last block is partly filled.
    vt::write_file(tree + "/data.bin", vt::pattern(900 * KiB + 17, 40));
    vt::write_file(tree + "/holes.bin", "");
    // Writing past the end of an empty file leaves everything before it unwritten: the file is 3
    // MiB and 7 bytes long, and its first 3 MiB are a hole.
    vt::write_range(tree + "/holes.bin", 3 * MiB, "the end");
    ASSERT_EQ(symlink("etc/hostname", (tree + "/hostname").c_str()), 0);
    std::string output;
    // -F lets mke2fs work on a plain file rather than a device. The size goes in KiB, so 8 MiB
    // becomes "8192k"; a size that is not a whole number of KiB would be rounded down by the
    // division.
    ASSERT_EQ(vt::run_program({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, "-E",
                               "root_owner=0:0", path, std::to_string(size / KiB) + "k"},
                              &output),
              0)
        << output;
}

// The four bytes of a FILL pattern, as they lie in the file.
std::string le32(uint32_t value)
{
    // Shifting takes the lowest byte first, whatever the byte order of the machine: 0x01020304
    // gives the bytes 04 03 02 01.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; i++)
        bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// An Android sparse image of `image` found wrong only by its data: a CRC32
// chunk after its first `at` bytes that does not match them.
std::string wrong_in_its_data(const std::string &image, uint64_t at)
{
    // The chunks before and after the CRC32 chunk carry the image unchanged, so the sizes add up
    // and the mistake shows only once the data before it has been taken in. That lets a write
    // start and then fail. Raw chunks hold whole sparse blocks, so `at` has to fall on a block
    // boundary, as the callers' 2 MiB and 10 MiB do.
    return SparseImage().raw(image.substr(0, at)).crc32(0x12345678).raw(image.substr(at)).bytes();
}

// Whether [offset, offset + length) of the file at `path` is a hole.
bool is_hole(const std::string &path, uint64_t offset, uint64_t length)
{
    vt::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // SEEK_DATA gives the first data at or after `offset`. The range is a hole if that data starts
    // at or past its end, or if there is none up to the end of the file, which lseek reports as
    // ENXIO. Another error, such as a file that did not open, counts as no hole. An offset past
    // the end of the file gives ENXIO as well, so callers keep the range inside the file.
    off_t data = lseek(fd.get(), static_cast<off_t>(offset), SEEK_DATA);
    return (data < 0 && errno == ENXIO) ||
           (data >= 0 && static_cast<uint64_t>(data) >= offset + length);
}

// The fixture gives each test partitions and image files in a sandbox. The common method is to
// fill a partition with one pattern and make the image from another seed, run the tool, and
// compare the partition with the old pattern overlaid by the image. Old and new bytes must differ
// for this to prove anything, so a new test should not reuse one seed for both.
class ToolWrite : public vt::SandboxTest {
protected:
    // A loop device of `size` bytes listed as `name`, holding
    // vt::pattern(size, seed); its node.
    std::string partition(const std::string &name, uint64_t size, unsigned seed)
    {
        // A test gets the old contents back by calling vt::pattern with the same size and seed,
        // without reading the device first. To expect the bytes from some offset on, take substr
        // of the whole pattern, as the tests do.
        const std::string node = sandbox.add_loop_partition(name, size).node();
        vt::write_range(node, 0, vt::pattern(size, seed));
        return node;
    }
    std::string put(const std::string &file, const std::string &bytes)
    {
        // Returning the path lets a table of cases make its files in its own initialisers, so they
        // all exist before the loop over the cases starts.
        std::string path = "/images/" + file;
        vt::write_file(path, bytes);
        return path;
    }
    // The write's summary, after checking that the tool worked.
    json written(const ToolRun &run)
    {
        // The checks are EXPECT so that the value can still be returned. The run must have been
        // given --json, since its standard output is parsed whole. The third argument of parse
        // turns a syntax error into a discarded value instead of an exception, and the failure is
        // then shown with the tool's output.
        EXPECT_EQ(run.status, 0) << describe(run);
        json summary = json::parse(run.out, nullptr, false);
        EXPECT_FALSE(summary.is_discarded()) << describe(run);
        return summary;
    }
};

// ---- what ends on the partition ----

TEST_F(ToolWrite, AnExt4ImageFromImg2simgEndsAsItsRawImageAndChecksClean)
{
    VT_REQUIRE_LOOP_DEVICES();
    make_ext4("/images/system.raw", 8 * MiB);
    img2simg("/images/system.raw", "/images/system.simg");
    // The partition is 4 MiB longer than the image, so that a write running past the image's end
    // shows in the old pattern there.
    const uint64_t size = 12 * MiB;
    const std::string node = partition("system", size, 1);

    json summary = written(run_tool({"write", "system", "/images/system.simg", "--json"}));
    EXPECT_EQ(summary["partition"], "system");
    EXPECT_EQ(summary["source"], "/images/system.simg");
    EXPECT_EQ(summary["image_size"], 8 * MiB);
    // The tests meet three values here: "discarded" for a device that takes discards, "punched"
    // for an image file, and "written" where discards are refused.
    EXPECT_EQ(summary["zeros"], "discarded");
    // Only more than nothing is asked for, because how much of the file system is zeros depends on
    // how mke2fs lays it out.
    EXPECT_GT(summary["bytes_erased"], 0u) << summary;
    EXPECT_EQ(summary["bytes_mended"], 0u);
    // Every block of the image was written, erased or stepped over, once.
    EXPECT_EQ(summary["bytes_written"].get<uint64_t>() + summary["bytes_erased"].get<uint64_t>() +
                  summary["bytes_skipped"].get<uint64_t>(),
              8 * MiB)
        << summary;

    std::string output;
    // The partition is longer than the raw image, so cmp is held to the image's size; without -n
    // it would report the end of the shorter file as a difference.
    EXPECT_EQ(
        vt::run_program({"/usr/bin/cmp", "-n", std::to_string(8 * MiB), "/images/system.raw", node},
                        &output),
        0)
        << output;
    EXPECT_TRUE(vt::read_range(node, 8 * MiB, 4 * MiB) == vt::pattern(size, 1).substr(8 * MiB))
        << "the partition beyond the image changed";
    // -f checks the file system even though it is marked clean, and -n answers no to every repair
    // and opens it read-only. The partition must stay untouched here, since verify compares it
    // with the image next.
    EXPECT_EQ(vt::run_program({"/usr/sbin/e2fsck", "-n", "-f", node}, &output), 0) << output;

    ToolRun verified = run_tool({"verify", "system", "/images/system.simg"});
    EXPECT_EQ(verified.status, 0) << describe(verified);
    // rfind with position 0 matches only at the start of the string, so a result of 0 means
    // "begins with". The line goes on with the time taken, which differs from run to run and is
    // left out of the comparison. Later tests use the same form.
    EXPECT_EQ(verified.err.rfind("system holds /images/system.simg: 8.0 MiB compared, 0 B left "
                                 "open by the image, in ",
                                 0),
              0u)
        << verified.err;
}

TEST_F(ToolWrite, ReadAsAnAndroidSparseImageItTurnsBackIntoThePartitionAndWritesBack)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The partition ends in a short I/O block of 100 KiB, which is still a whole number of 4 KiB
    // sparse blocks, 25 of them.
    const uint64_t size = 6 * MiB + 100 * KiB;
    // One stretch covers four whole I/O blocks, 512 KiB to 2.5 MiB. The other is 8 KiB, two sparse
    // blocks, in the middle of an I/O block that holds data on both sides of it.
    const std::string bytes =
        with_zeros(vt::pattern(size, 2), {{kBlock, 2 * MiB}, {4 * MiB + 4 * KiB, 8 * KiB}});
    const std::string node = partition("system", size, 2);
    vt::write_range(node, 0, bytes);

    ToolRun run = run_tool({"read", "system", "/images/copy.simg", "--android-sparse", "--json"});
    ASSERT_EQ(run.status, 0) << describe(run);
    json summary = json::parse(run.out);
    EXPECT_EQ(summary["format"], "android-sparse");
    EXPECT_EQ(summary["bytes_read"], size);
    simg2img("/images/copy.simg", "/images/copy.raw");
    EXPECT_TRUE(vt::read_file("/images/copy.raw") == bytes);
    // The pattern has no zeros of its own, so the data to store is the size less 2 MiB and 8 KiB.
    // The limit leaves those 8 KiB as room for the headers of the image and its chunks.
    EXPECT_LT(vt::read_file("/images/copy.simg").size(), size - 2 * MiB)
        << "the zeros took room in the sparse image";

    // The second partition starts with another pattern. Were the stretches of zeros stored as
    // DONT_CARE, the write would leave that pattern in them and the comparison below would fail.
    const std::string other = partition("other", size, 3);
    written(run_tool({"write", "other", "/images/copy.simg", "--json"}));
    EXPECT_TRUE(vt::read_file(other) == bytes);
}

TEST_F(ToolWrite, ReadSparseMakesHolesWhereWholeBlocksOfZerosWere)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 4 * MiB;
    // Zeros in blocks 1 and 2, and in all of block 5 but one byte.
    std::string bytes =
        with_zeros(vt::pattern(size, 4), {{kBlock, 2 * kBlock}, {5 * kBlock, kBlock}});
    // One byte that is not zero, at 2622440, makes block 5 count as data. Its other 524287 zeros
    // have to be written out in the copy.
    bytes[5 * kBlock + 1000] = 7;
    const std::string node = partition("cache", size, 4);
    vt::write_range(node, 0, bytes);

    ToolRun run = run_tool({"read", "cache", "/images/cache.raw", "--sparse", "--json"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(json::parse(run.out)["bytes_in_holes"], 2 * kBlock);
    EXPECT_TRUE(vt::read_file("/images/cache.raw") == bytes);
    for (uint64_t block = 0; block < size / kBlock; block++) {
        SCOPED_TRACE(block);
        // The size of the file and its contents would be the same without holes, since a hole
        // reads as zeros, so each of the 8 blocks is asked for separately. Blocks 1 and 2 must be
        // holes; block 5 must not.
        EXPECT_EQ(is_hole("/images/cache.raw", block * kBlock, kBlock), block == 1 || block == 2);
    }
    struct stat st;
    ASSERT_EQ(stat("/images/cache.raw", &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's own block size. Of the 4 MiB
    // file, 3 MiB take room, which is 6144 units.
    EXPECT_EQ(static_cast<uint64_t>(st.st_blocks) * 512, size - 2 * kBlock);

    // Zeros at the end are a hole too, which only the file's size makes.
    vt::write_range(node, 3 * MiB, std::string(MiB, '\0'));
    // The copy goes over the file of the first read, whose last MiB held data. That data has to go
    // for the range to be a hole, and the file must still come out 4 MiB long though nothing is
    // written in its last MiB.
    ASSERT_EQ(run_tool({"read", "cache", "/images/cache.raw", "--sparse"}).status, 0);
    EXPECT_EQ(vt::read_file("/images/cache.raw").size(), size);
    EXPECT_TRUE(is_hole("/images/cache.raw", 3 * MiB, MiB));
}

TEST_F(ToolWrite, ARawImageWithHolesHasItsZeroBlocksErasedAndTheRestWritten)
{
    VT_REQUIRE_LOOP_DEVICES();
    // Data at the start, inside block 2 and at the end; holes between,
    // and zeros written as data in block 4.
    const std::string path = "/images/holes.raw";
    // The image takes shape by writes at rising offsets, and what they jump over becomes holes. It
    // ends with "tail!" at exactly 3 MiB, so it has six whole I/O blocks.
    vt::write_file(path, vt::pattern(100 * KiB, 5));
    vt::write_range(path, 2 * kBlock + 1000, vt::pattern(3000, 6));
    vt::write_range(path, 4 * kBlock, std::string(kBlock, '\0'));
    vt::write_range(path, 3 * MiB - 5, "tail!");
    // Reading the file gives zeros for its holes, so this string is the whole 3 MiB that the
    // partition should begin with.
    const std::string image = vt::read_file(path);
    const uint64_t size = 5 * MiB;
    const std::string node = partition("data", size, 7);

    json summary = written(run_tool({"write", "data", path, "--json"}));
    // Blocks 1, 3 and 4 are zeros: erased; block 0 is written, with 2 and 5.
    EXPECT_EQ(summary["bytes_erased"], 3 * kBlock);
    EXPECT_EQ(summary["bytes_written"], 3 * kBlock);
    // A raw image's holes stand for zeros and are not left open. A DONT_CARE chunk of a sparse
    // image is what counts as skipped.
    EXPECT_EQ(summary["bytes_skipped"], 0u);
    std::string expected = vt::pattern(size, 7);
    // The replacement has the length of what it replaces, so the string keeps the partition's size
    // and its last 2 MiB stay the old pattern. This is how most tests here build what they expect.
    expected.replace(0, image.size(), image);
    // Contents are compared with == inside EXPECT_TRUE because EXPECT_EQ would print both strings,
    // here 5 MiB each, when they differ.
    EXPECT_TRUE(vt::read_file(node) == expected);
}

TEST_F(ToolWrite, AStreamIsWrittenAsItComesAndItsLastBlockKeepsThePartitionsBytes)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 3000000 bytes, a stretch of zeros in them; the last block ends at
    // 3145728, past the image.
    const std::string raw = with_zeros(vt::pattern(3000000, 8), {{MiB, MiB}});
    const std::string raw_path = put("stream.raw", raw);
    make_ext4("/images/fs.raw", 4 * MiB);
    img2simg("/images/fs.raw", "/images/fs.simg");
    struct Case {
        const char *what;
        std::string input;
        std::string image;
        // 0 means that the amount is not checked, as the layout of the file system decides it.
        uint64_t erased;
    } cases[] = {
        {"raw", raw_path, raw, MiB},
        {"Android sparse", "/images/fs.simg", vt::read_file("/images/fs.raw"), 0},
    };
    const uint64_t size = 6 * MiB;
    const std::string node = partition("system", size, 9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The partition is set back for each case. Otherwise the bytes past the second image could
        // be those the first one left.
        vt::write_range(node, 0, vt::pattern(size, 9));
        // The "-" makes the tool read its standard input, which the helper feeds from the file at
        // c.input. A pipe cannot be measured beforehand, so the image size in the summary is one
        // the tool has found by reading.
        json summary = written(vt::run_tool_from_pipe({"write", "system", "-", "--json"}, c.input));
        EXPECT_EQ(summary["source"], "standard input");
        EXPECT_EQ(summary["image_size"], c.image.size());
        if (c.erased) {
            EXPECT_EQ(summary["bytes_erased"], c.erased);
        }
        std::string expected = vt::pattern(size, 9);
        expected.replace(0, c.image.size(), c.image);
        EXPECT_TRUE(vt::read_file(node) == expected);
    }
}

TEST_F(ToolWrite, TheBytesBeyondTheImageStayUnlessTheRestIsErased)
{
    VT_REQUIRE_LOOP_DEVICES();
    // Sizes are chosen around the 512 KiB I/O block. 3000000 bytes end inside block 5; a 4 MiB +
    // 100 KiB partition ends in a block of 100 KiB, which is filled by one image and half filled
    // by another; and 300 KiB is less than one block, so the first block is also the last.
    struct Case {
        const char *what;
        uint64_t partition;
        uint64_t image;
        bool erase_rest;
    } cases[] = {
        {"an image that ends inside a block", 4 * MiB, 3000000, false},
        {"the same, the rest erased", 4 * MiB, 3000000, true},
        {"an image of whole blocks, the rest erased", 4 * MiB, 2 * MiB, true},
        {"a partition with a short last block, filled", 4 * MiB + 100 * KiB, 4 * MiB + 100 * KiB,
         false},
        {"an image that ends inside the short last block", 4 * MiB + 100 * KiB, 4 * MiB + 50 * KiB,
         false},
        {"the same, the rest erased", 4 * MiB + 100 * KiB, 4 * MiB + 50 * KiB, true},
        {"a partition of less than a block", 300 * KiB, 1000, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The partitions differ in size, so each case makes its own, under a name of its own.
        const std::string name = "part" + std::to_string(n++);
        const std::string node = partition(name, c.partition, 10);
        const std::string image = vt::pattern(c.image, 11);
        const std::string path = put(name + ".raw", image);
        std::vector<std::string> args = {"write", name, path};
        if (c.erase_rest)
            args.push_back("--erase-rest");
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        // What lies beyond the image is zeros if the rest was erased and the old pattern if not;
        // the image is then laid over the start.
        std::string expected =
            c.erase_rest ? std::string(c.partition, '\0') : vt::pattern(c.partition, 10);
        expected.replace(0, image.size(), image);
        EXPECT_TRUE(vt::read_file(node) == expected);
        // verify is not told of --erase-rest: it compares the image's own bytes, so it succeeds
        // whatever lies after them.
        EXPECT_EQ(run_tool({"verify", name, path}).status, 0);
    }
}

// The cases with --erase-rest carry the most risk. Taken as an image of zero bytes, an empty file
// would leave the whole partition as "the rest", to be erased.
TEST_F(ToolWrite, AnEmptyImageIsRefusedAndThePartitionKept)
{
    VT_REQUIRE_LOOP_DEVICES();
    // A producer that fails before its first byte leaves an empty stream:
    // no image at all, whatever it was to be.
    const std::string node = partition("system", 2 * MiB, 25);
    const std::string empty = put("empty.img", "");
    // The compressed file is not itself empty, since gzip writes a header and a trailer around
    // nothing. That the image is empty shows only once it is decompressed.
    const std::string gzipped = vt::compress(vt::compressor("gzip"), empty);
    SparseImage none;
    // A sparse image without chunks: a file that is well formed and has bytes, but describes no
    // data.
    const std::string sparse = put("none.simg", none.bytes());
    struct Case {
        std::vector<std::string> args;
        bool piped;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{"write", "system", empty}, false, empty},
        {{"write", "system", empty, "--erase-rest"}, false, empty},
        {{"write", "system", "-", "--erase-rest"}, true, "standard input"},
        {{"write", "system", gzipped}, false, gzipped},
        {{"write", "system", sparse, "--erase-rest"}, false, sparse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        ToolRun run = c.piped ? vt::run_tool_from_pipe(c.args, empty) : run_tool(c.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        // The whole of standard error is compared, so the refusal must be this one line and
        // nothing else.
        EXPECT_EQ(run.err, "varnel: " + c.name + ": the image is empty (nothing was written)\n");
        EXPECT_TRUE(vt::read_file(node) == vt::pattern(2 * MiB, 25)) << "the partition changed";
    }
}

// Here every piece is an image of its own, written in a run of its own, so a run knows nothing of
// the other pieces. It works only if a DONT_CARE part keeps the partition's bytes even within an
// I/O block that also takes data.
TEST_F(ToolWrite, ThePiecesOfASplitImageWrittenOneRunEachMakeTheImageInEitherOrder)
{
    VT_REQUIRE_LOOP_DEVICES();
    // As a split image comes, each piece whole-size and DONT_CARE but for
    // its part, the parts cut at 4 KiB inside the partition's 512 KiB I/O
    // blocks; and a piece whose zeros share a block with another's data.
    const std::string a = vt::pattern(300 * KiB, 21), b = vt::pattern(600 * KiB, 22),
                      c = vt::pattern(100 * KiB, 23);
    // Each piece adds up to 512 sparse blocks of 4 KiB, 2 MiB: 75 + 437, then 75 + 150 + 287, then
    // 225 + 12 + 25 + 250. The parts lie at 0 to 300 KiB, 300 to 900 KiB, zeros from 900 to 948
    // KiB and data from 948 to 1048 KiB. I/O block 0 is thus shared by two pieces, and block 1 by
    // the last two.
    const std::vector<SparseImage> pieces = {
        SparseImage().raw(a).dont_care(437),
        SparseImage().dont_care(75).raw(b).dont_care(287),
        SparseImage().dont_care(225).fill(le32(0), 12).raw(c).dont_care(250),
    };
    const uint64_t size = 2 * MiB;
    std::string image = vt::pattern(size, 24);
    image.replace(0, a.size(), a);
    image.replace(300 * KiB, b.size(), b);
    image.replace(900 * KiB, 48 * KiB, std::string(48 * KiB, '\0'));
    image.replace(948 * KiB, c.size(), c);
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "last piece first" : "in order");
        // Each order gets a new partition with the old pattern. On a partition already holding the
        // finished image, the second order would pass without writing anything.
        const std::string node = partition(reversed ? "system_r" : "system", size, 24);
        for (size_t i = 0; i < pieces.size(); i++) {
            const size_t piece = reversed ? pieces.size() - 1 - i : i;
            const std::string path = put("piece" + std::to_string(piece), pieces[piece].bytes());
            written(run_tool({"write", reversed ? "system_r" : "system", path, "--json"}));
        }
        const std::string now = vt::read_file(node);
        // This must stop the test when it fails, since the loop below indexes both strings up to
        // `size`.
        ASSERT_EQ(now.size(), size);
        // The loop stops at the first wrong byte, whose offset tells which piece spoiled which
        // block; a comparison of whole strings would say only that they differ.
        for (uint64_t at = 0; at < size; at++) {
            if (now[at] != image[at]) {
                ADD_FAILURE() << "byte " << at << " is " << int(now[at]) << ", not "
                              << int(image[at]);
                break;
            }
        }
    }
}

TEST_F(ToolWrite, ThePiecesOfOneSparseImageAreWrittenAsTheImageTheyMake)
{
    VT_REQUIRE_LOOP_DEVICES();
    // Sparse blocks of 4 KiB, 128 to an I/O block. What no piece defines,
    // [1.75 MiB, 3 MiB), is left open by all three.
    const std::string a = vt::pattern(256 * KiB, 12), b = vt::pattern(512 * KiB, 13),
                      c = vt::pattern(512 * KiB, 14);
    // Each piece covers 896 sparse blocks, 3.5 MiB: 64 + 192 + 640, then 256 + 128 + 64 + 448,
    // then 768 + 128. Together they define data up to 256 KiB, zeros to 1 MiB, data to 1.5 MiB,
    // "ABCD" to 1.75 MiB, and data again from 3 to 3.5 MiB.
    std::vector<SparseImage> pieces = {
        SparseImage().raw(a).fill(le32(0), 192).dont_care(640),
        SparseImage().dont_care(256).raw(b).fill("ABCD", 64).dont_care(448),
        SparseImage().dont_care(768).raw(c),
    };
    // One command takes all the pieces, in contrast to the runs of one piece each above. The
    // arguments are kept without --json for the verify runs further down.
    std::vector<std::string> args = {"write", "system"};
    for (size_t i = 0; i < pieces.size(); i++)
        args.push_back(put("system.simg." + std::to_string(i), pieces[i].bytes()));
    const uint64_t size = 5 * MiB;
    const std::string node = partition("system", size, 15);
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");

    json summary = written(run_tool(json_args));
    EXPECT_EQ(summary["image_size"], 3584 * KiB);
    // Byte for byte, the quarter of block 3 among them.
    EXPECT_EQ(summary["bytes_skipped"], 1280 * KiB);
    const std::string old = vt::pattern(size, 15);
    std::string expected = old;
    std::string image = a + std::string(768 * KiB, '\0') + b;
    // 64 * 1024 repeats of four bytes are 256 KiB, the 64 sparse blocks of the FILL chunk. The
    // string then ends at 1.75 MiB, where the open stretch begins.
    for (int i = 0; i < 64 * 1024; i++)
        image += "ABCD";
    expected.replace(0, image.size(), image);
    expected.replace(3 * MiB, c.size(), c);
    const std::string now = vt::read_file(node);
    ASSERT_EQ(now.size(), size);
    // Left open, even in a block that holds data: what was there.
    for (uint64_t at = 0; at < size; at++) {
        if (now[at] != expected[at]) {
            ADD_FAILURE() << "byte " << at << " is " << int(now[at]);
            break;
        }
    }
    EXPECT_TRUE(now.substr(2 * MiB, MiB) == old.substr(2 * MiB, MiB))
        << "a block left open by the image was written";

    // What the image leaves open is not compared; what it defines is.
    vt::write_range(node, 2 * MiB + 5, "x");
    args[0] = "verify";
    EXPECT_EQ(run_tool(args).status, 0);
    vt::write_range(node, MiB + 77, "x");
    ToolRun differs = run_tool(args);
    EXPECT_EQ(differs.status, 1) << describe(differs);
    EXPECT_EQ(differs.err, "varnel: system differs from /images/system.simg.0, "
                           "/images/system.simg.1, /images/system.simg.2 at byte " +
                               std::to_string(MiB + 77) + "\n");
}

TEST_F(ToolWrite, VerifyTellsTheFirstByteThatDiffers)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 4 * MiB;
    // The image ends 100 bytes short of an I/O block boundary, so its last byte is 3 MiB - 101 and
    // the byte at 3 MiB - 100 is already the partition's own.
    const std::string image = with_zeros(vt::pattern(3 * MiB - 100, 16), {{kBlock, 2 * kBlock}});
    const std::string path = put("image.raw", image);
    const std::string node = partition("system", size, 17);
    ASSERT_EQ(run_tool({"write", "system", path}).status, 0);
    struct Case {
        const char *what;
        uint64_t at;
        bool differs;
    } cases[] = {
        {"in the first block", 3, true},
        {"in a stretch of zeros", kBlock + 300 * KiB, true},
        {"in the image's last bytes", 3 * MiB - 101, true},
        {"past the image's end", 3 * MiB - 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string old = vt::read_range(node, c.at, 1);
        // Inverting the bits gives a byte that differs from the old one whatever it was, zero
        // included.
        vt::write_range(node, c.at, std::string(1, static_cast<char>(~old[0])));
        ToolRun run = run_tool({"verify", "system", path, "--json"});
        // The summary is parsed whatever the exit status, as verify writes it for a difference
        // too.
        json summary = json::parse(run.out);
        if (c.differs) {
            EXPECT_EQ(run.status, 1) << describe(run);
            EXPECT_EQ(summary["equal"], false);
            EXPECT_EQ(summary["first_difference"], c.at);
            // Every byte before it was compared, the image's holes too.
            EXPECT_EQ(summary["bytes_compared"], c.at);
            EXPECT_EQ(run.err, "varnel: system differs from " + path + " at byte " +
                                   std::to_string(c.at) + "\n");
        } else {
            EXPECT_EQ(run.status, 0) << describe(run);
            EXPECT_EQ(summary["equal"], true);
            EXPECT_EQ(summary["first_difference"], nullptr);
            EXPECT_EQ(summary["bytes_compared"], image.size());
        }
        // The byte is put back so that the next case has a single difference. Left in place, the
        // one at byte 3 would hide those after it.
        vt::write_range(node, c.at, old);
    }
}

TEST_F(ToolWrite, TheWritersShareAnyImageOnEveryShapeOfPartition)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The body goes to several writers in turn: images with fewer blocks
    // than there are writers, partitions that end in a short block, zeros
    // that run on over many pieces.
    struct Case {
        const char *what;
        uint64_t partition;
        uint64_t image;
        std::vector<Stretch> zeros;
        bool erase_rest;
    } cases[] = {
        {"an image of a block and a byte", 8 * MiB, kBlock + 1, {}, false},
        {"an image of two blocks", 8 * MiB, 2 * kBlock, {}, false},
        {"three blocks, the middle one zeros", 8 * MiB, 3 * kBlock, {{kBlock, kBlock}}, false},
        {"data into a short last block", 4 * MiB + 100 * KiB, 4 * MiB + 100 * KiB, {}, false},
        {"zeros into a short last block",
         4 * MiB + 100 * KiB,
         4 * MiB + 100 * KiB,
         {{3 * MiB, MiB + 100 * KiB}},
         false},
        {"two blocks, the rest erased over a short last block",
         4 * MiB + 100 * KiB,
         2 * kBlock,
         {},
         true},
        {"zeros over many pieces", 40 * MiB, 40 * MiB - 7, {{MiB, 36 * MiB}}, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "shape" + std::to_string(n++);
        const std::string node = partition(name, c.partition, 42);
        const std::string image = with_zeros(vt::pattern(c.image, 43), c.zeros);
        const std::string path = put(name + ".raw", image);
        std::vector<std::string> args = {"write", name, path, "--json"};
        if (c.erase_rest)
            args.push_back("--erase-rest");
        json summary = written(run_tool(args));
        std::string expected =
            c.erase_rest ? std::string(c.partition, '\0') : vt::pattern(c.partition, 42);
        expected.replace(0, image.size(), image);
        EXPECT_TRUE(vt::read_file(node) == expected);
        // Each byte of the image, and of the rest where it is erased, once:
        // written, erased or stepped over.
        EXPECT_EQ(summary["bytes_written"].get<uint64_t>() +
                      summary["bytes_erased"].get<uint64_t>() +
                      summary["bytes_skipped"].get<uint64_t>(),
                  c.erase_rest ? c.partition : c.image)
            << summary;
        EXPECT_EQ(run_tool({"verify", name, path}).status, 0);
    }
}

// ---- the first block last ----

TEST_F(ToolWrite, TheFirstBlockIsWrittenAfterEveryOther)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 4 * MiB;
    // The fault disk serves as the partition and keeps a record of the requests that reach it,
    // which is the means of seeing the order of the writes.
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", size);
    disk.set_contents(0, vt::pattern(size, 18));
    const std::string image = with_zeros(vt::pattern(3 * MiB, 19), {{2 * MiB, kBlock}});
    const std::string path = put("image.raw", image);
    // The log is emptied after the old contents are set, so that what it holds comes from the run
    // below.
    disk.clear_requests();

    written(run_tool({"write", "system", path, "--json"}));
    std::string expected = vt::pattern(size, 18);
    expected.replace(0, image.size(), image);
    EXPECT_TRUE(disk.contents(0, size) == expected);
    // SIZE_MAX stands for a first block that was never written. The start value would pass the
    // comparison of order at the end, so it is ruled out by a check of its own.
    size_t last_elsewhere = 0, first_of_block0 = SIZE_MAX;
    std::vector<vt::DiskRequest> requests = disk.requests();
    for (size_t i = 0; i < requests.size(); i++) {
        // Whatever is not a read counts, so the discard of the zeros at 2 MiB has to come before
        // the first block just as the writes do.
        if (requests[i].kind == vt::DiskRequest::kRead)
            continue;
        if (requests[i].offset < kBlock)
            first_of_block0 = std::min(first_of_block0, i);
        else
            last_elsewhere = i;
    }
    EXPECT_NE(first_of_block0, SIZE_MAX) << "the first block was not written";
    EXPECT_GT(first_of_block0, last_elsewhere) << "the first block was written before the rest";
}

// The rule checked is that a failed write leaves the first I/O block old, and that the last line
// tells truly how far the image reached. The contents are compared with the offset the message
// names.
TEST_F(ToolWrite, AWriteThatFailsLeavesTheFirstBlockAsItWasAndSaysHowFarItCame)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 4 * MiB;
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", size);
    const std::string old = vt::pattern(size, 20);
    const std::string image = vt::pattern(3 * MiB, 21);
    const std::string raw = put("image.raw", image);
    const std::string bad_crc = put("crc.simg", wrong_in_its_data(image, 2 * MiB));
    // A stream cut inside its data.
    const std::string cut = SparseImage().raw(image).bytes();
    // 28 bytes are the sparse file's header and 12 the header of its one chunk; then come two and
    // a half I/O blocks of data. Two blocks are whole, so the image is on the partition up to 1
    // MiB.
    const std::string truncated = put("cut.simg", cut.substr(0, 28 + 12 + 5 * kBlock / 2));
    // The wrong CRC32 and the stream that is too long cannot be told from the sizes at the start.
    // The chunk that does not match follows 2 MiB of good data, and a stream shows that it is too
    // long only after the partition's 4 MiB are filled.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string input;       // through a pipe, or ""
        uint64_t failing_write;  // a write the disk fails twice, or 0
        uint64_t reached;        // where the image is on the partition up to
        std::string said;        // in the last line
    } cases[] = {
        {"a block the device fails twice",
         {"write", "system", raw},
         "",
         2 * MiB,
         2 * MiB,
         "varnel: cannot write system at byte 2097152: Input/output error"},
        {"a CRC32 chunk that does not match",
         {"write", "system", bad_crc},
         "",
         0,
         2 * MiB,
         "CRC32"},
        {"a stream that ends inside a chunk",
         {"write", "system", "-"},
         truncated,
         0,
         MiB,
         "standard input"},
        {"a stream longer than the partition",
         {"write", "system", "-"},
         put("long.raw", vt::pattern(5 * MiB, 22)),
         0,
         size,
         "standard input goes on past the "
         "end of system, which holds 4.0 MiB "
         "(4194304 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One disk serves all the cases, so its contents are set back before each.
        disk.set_contents(0, old);
        if (c.failing_write) {
            // Two faults are armed at the same offset, so that the write fails again when it is
            // tried a second time.
            disk.fail_next_write(c.failing_write);
            disk.fail_next_write(c.failing_write);
        }
        ToolRun run = c.input.empty() ? run_tool(c.args) : vt::run_tool_from_pipe(c.args, c.input);
        EXPECT_EQ(run.status, 1) << describe(run);
        std::string said = last_line(run.err);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // 524288 is the end of the first I/O block. That block is left for last, so the range the
        // message claims starts after it.
        EXPECT_NE(said.find(" (the write stopped: system holds the image's bytes 524288 to " +
                            std::to_string(c.reached) + ", its first I/O block as it was)"),
                  std::string::npos)
            << said;
        std::string now = disk.contents(0, size);
        EXPECT_TRUE(now.substr(0, kBlock) == old.substr(0, kBlock)) << "the first block changed";
        // The one case with a longer image is the stream of 5 MiB; the others, the truncated
        // stream among them, carry the 3 MiB image.
        const std::string given =
            c.input.empty() || c.input == truncated ? image : vt::pattern(5 * MiB, 22);
        EXPECT_TRUE(now.substr(kBlock, c.reached - kBlock) ==
                    given.substr(kBlock, c.reached - kBlock))
            << "the blocks before the failure are not the image's";
        // No fault may be left over: in the first case this shows that the disk was asked for the
        // failing write twice.
        EXPECT_EQ(disk.armed_faults(), 0u);
    }
}

// With several writers the failure that happens first in time need not be the one that is first on
// the partition. The message must name the lowest offset, as it also promises that everything from
// the first I/O block up to there is the image's.
TEST_F(ToolWrite, TheFirstFailureOnThePartitionStopsEveryWriter)
{
    VT_REQUIRE_LOOP_DEVICES();
    // Several writers are at blocks on either side of the one that fails,
    // and the kernel tells each of them of the device's error: what is
    // told is the failure first on the partition, and what lies before it
    // is written.
    const uint64_t size = 16 * MiB;
    const std::string old = vt::pattern(size, 44);
    const std::string image = with_zeros(vt::pattern(12 * MiB, 45), {{10 * MiB, MiB}});
    const std::string raw = put("image.raw", image);
    // The CRC32 chunk is wrong after 10 MiB, far behind the write that fails at 3 MiB in the case
    // that uses it, so the device's error is the one to report.
    const std::string bad_crc = put("crc.simg", wrong_in_its_data(image, 10 * MiB));
    // Each case names its own partition as the second argument. Where two writes fail, the one at
    // 8 MiB is armed before the one at 4718592, so that the order of arming cannot decide which is
    // reported. The failing discard lies at the start of the image's one stretch of zeros.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string input;               // through a pipe, or ""
        std::vector<uint64_t> writes;    // each failed twice
        std::vector<uint64_t> discards;  // each failed once
        uint64_t reached;
    } cases[] = {
        {"a block among the others", {"write", "disk0", raw}, "", {6 * MiB}, {}, 6 * MiB},
        {"two blocks, the later armed first",
         {"write", "disk1", raw},
         "",
         {8 * MiB, 4 * MiB + kBlock},
         {},
         4 * MiB + kBlock},
        {"a block before the image turns out wrong",
         {"write", "disk2", bad_crc},
         "",
         {3 * MiB},
         {},
         3 * MiB},
        {"a block of a stream", {"write", "disk3", "-"}, raw, {5 * MiB}, {}, 5 * MiB},
        {"the discard of a stretch of zeros",
         {"write", "disk4", raw},
         "",
         {},
         {10 * MiB},
         10 * MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new disk for each case keeps faults from one case out of the next. Armed faults are
        // not counted here as in the test before: once the write at 4718592 has failed, the one at
        // 8 MiB may never be tried.
        vt::FaultDisk &disk = sandbox.add_fault_partition(c.args[1], size);
        disk.set_contents(0, old);
        for (uint64_t at : c.writes) {
            disk.fail_next_write(at);
            disk.fail_next_write(at);
        }
        for (uint64_t at : c.discards)
            disk.fail_next_discard(at);
        ToolRun run = c.input.empty() ? run_tool(c.args) : vt::run_tool_from_pipe(c.args, c.input);
        EXPECT_EQ(run.status, 1) << describe(run);
        const std::string said = last_line(run.err);
        // A case without failing writes is the one whose discard fails, and there the tool speaks
        // of erasing.
        const std::string doing = c.writes.empty() ? "cannot erase " : "cannot write ";
        EXPECT_EQ(said, "varnel: " + doing + c.args[1] + " at byte " + std::to_string(c.reached) +
                            ": Input/output error (the write stopped: " + c.args[1] +
                            " holds the image's bytes 524288 to " + std::to_string(c.reached) +
                            ", its first I/O block as it was)");
        const std::string now = disk.contents(0, size);
        EXPECT_TRUE(now.substr(0, kBlock) == old.substr(0, kBlock)) << "the first block changed";
        EXPECT_TRUE(now.substr(kBlock, c.reached - kBlock) ==
                    image.substr(kBlock, c.reached - kBlock))
            << "the blocks before the failure are not the image's";
    }
}

// ---- refusals ----

TEST_F(ToolWrite, BadImagesAreRefusedWithOneLineBeforeAnythingIsWritten)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 4 * MiB;
    const std::string node = partition("system", size, 23);
    const std::string data = vt::pattern(8 * KiB, 24);
    // The header's fields are changed after the chunks are added, so the rest of the image stays
    // well formed and the case has a single thing wrong.
    SparseImage wrong_version = SparseImage().raw(data);
    wrong_version.major = 2;
    // The chunks cover 2 + 10 sparse blocks while the header is made to claim 4.
    SparseImage overrunning = SparseImage().raw(data).dont_care(10);
    overrunning.total_blocks = 4;
    const std::string whole = SparseImage().raw(data).raw(data).bytes();
    // The two oversized images print as 4.0 MiB, like the partition, so the line gives exact bytes
    // too. The sparse one is 2 + 1024 blocks of 4 KiB, 4202496 bytes: its size is what its chunks
    // cover, though most of it is DONT_CARE and the file is small. The raw one is too long by a
    // single byte.
    struct Case {
        const char *what;
        std::vector<std::string> sources;
        std::string said;  // the line, or a part of it
    } cases[] = {
        {"a sparse image larger than the partition",
         {put("big.simg", SparseImage().raw(data).dont_care(1024).bytes())},
         "varnel: /images/big.simg is an image of 4.0 MiB (4202496 bytes), larger than system, "
         "which holds 4.0 MiB (4194304 bytes): nothing was written"},
        {"a raw image larger than the partition",
         {put("big.raw", vt::pattern(size + 1, 25))},
         "varnel: /images/big.raw is an image of 4.0 MiB (4194305 bytes), larger than system, "
         "which holds 4.0 MiB (4194304 bytes): nothing was written"},
        {"a truncated sparse image",
         {put("cut.simg", whole.substr(0, whole.size() - 100))},
         "/images/cut.simg"},
        {"a wrong version", {put("version.simg", wrong_version.bytes())}, "/images/version.simg"},
        {"a chunk that overruns the image",
         {put("overrun.simg", overrunning.bytes())},
         "/images/overrun.simg"},
        {"two raw images", {put("a.raw", data), put("b.raw", data)}, "/images/a.raw"},
        {"a missing file", {"/images/missing"}, "cannot open /images/missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"write", "system"};
        args.insert(args.end(), c.sources.begin(), c.sources.end());
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        // One line, beginning with the tool's name and holding the case's text, is the whole of
        // what is said; standard output stays empty.
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("varnel: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(vt::read_file(node) == vt::pattern(size, 23)) << "the partition changed";
        // verify finds an image larger than the partition different, and
        // one it cannot read trouble.
        args[0] = "verify";
        // verify exits with 1 for a difference and 2 for an image it cannot read. Which of the two
        // is expected is taken from the words "larger than" in the case's text, so rewording those
        // messages means changing this line too.
        EXPECT_EQ(run_tool(args).status, c.said.find("larger than") != std::string::npos ? 1 : 2);
    }
}

// ---- zeros ----

TEST_F(ToolWrite, ADiscardThatKeepsTheOldBytesIsFoundAndMended)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 5 * MiB;
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", size);
    disk.set_contents(0, vt::pattern(size, 26));
    // The image has eight I/O blocks, and zeros fill blocks 1 to 5 and block 7: six blocks in two
    // stretches.
    const std::string image =
        with_zeros(vt::pattern(4 * MiB, 27), {{kBlock, 5 * kBlock}, {7 * kBlock, kBlock}});
    const std::string path = put("image.raw", image);
    // From here on the disk accepts discards but keeps the old bytes, so success of the discard
    // alone proves nothing about the contents.
    disk.keep_discarded_bytes();

    json summary = written(run_tool({"write", "system", path, "--json"}));
    EXPECT_EQ(summary["bytes_erased"], 6 * kBlock);
    // All the erased bytes had to be mended, 3 MiB of them, since the disk kept the old pattern in
    // each discarded block. They still count as erased and the zeros as "discarded": mending is
    // counted beside that.
    EXPECT_EQ(summary["bytes_mended"], 6 * kBlock);
    EXPECT_EQ(summary["zeros"], "discarded");
    std::string expected = vt::pattern(size, 26);
    expected.replace(0, image.size(), image);
    EXPECT_TRUE(disk.contents(0, size) == expected);
    // The contents would come out right as well if the zeros had simply been written, so the log
    // is searched for a discard.
    bool discarded = false;
    for (const vt::DiskRequest &request : disk.requests())
        discarded = discarded || request.kind == vt::DiskRequest::kDiscard;
    EXPECT_TRUE(discarded) << "nothing was discarded";

    // A disk that keeps its discards needs no mending.
    disk.keep_discarded_bytes(false);
    // The old pattern goes back first. The zeros from the first run would otherwise hide a discard
    // that did nothing.
    disk.set_contents(0, vt::pattern(size, 26));
    summary = written(run_tool({"write", "system", path, "--json"}));
    EXPECT_EQ(summary["bytes_mended"], 0u);
    EXPECT_TRUE(disk.contents(0, size) == expected);
}

TEST_F(ToolWrite, ADeviceThatRefusesDiscardsGetsItsZerosWrittenAndSaysSo)
{
    // A partition that is a plain file refuses discards with ENOTTY.
    const uint64_t size = 3 * MiB;
    const std::string node = sandbox.add_file_partition("mmcblk0p5", "cache", size);
    const std::string image = with_zeros(vt::pattern(size, 28), {{kBlock, 2 * kBlock}});
    const std::string path = put("image.raw", image);

    // Zeros over many pieces are written by every writer, and the refusal
    // is told once.
    const std::string long_node = sandbox.add_file_partition("mmcblk0p6", "userdata", 40 * MiB);
    const std::string long_image = with_zeros(vt::pattern(40 * MiB, 46), {{MiB, 36 * MiB}});
    struct Case {
        std::string name, node, image, path;
    } cases[] = {
        {"cache", node, image, path},
        {"userdata", long_node, long_image, put("long.raw", long_image)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both images are as long as their partitions, so the whole file is filled with the old
        // pattern and later compared with the image.
        vt::write_file(c.node, vt::pattern(c.image.size(), 29));
        ToolRun run = run_tool({"write", c.name, c.path});
        EXPECT_EQ(run.status, 0) << describe(run);
        const std::string refusal = "; the device refuses discards, so its zeros were written";
        EXPECT_NE(last_line(run.err).find(refusal), std::string::npos) << run.err;
        // The first and the last occurrence are at the same place, so the refusal was told exactly
        // once, however many pieces met it.
        EXPECT_EQ(run.err.find(refusal), run.err.rfind(refusal)) << run.err;
        EXPECT_TRUE(vt::read_file(c.node) == c.image);
    }

    vt::write_file(node, vt::pattern(size, 29));
    json summary = written(run_tool({"write", "cache", path, "--json"}));
    // The zeros count as written and not as erased when discards are refused, so the bytes written
    // are the whole 3 MiB image and nothing is erased.
    EXPECT_EQ(summary["zeros"], "written");
    EXPECT_EQ(summary["bytes_erased"], 0u);
    EXPECT_EQ(summary["bytes_written"], size);
    EXPECT_TRUE(vt::read_file(node) == image);

    // erase tells of --zero, which then erases with written zeros.
    ToolRun refused = run_tool({"erase", "cache"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(last_line(refused.err),
              "varnel: erasing cache failed: Inappropriate ioctl for device (the device refuses "
              "discards: --zero writes verified zeros instead)");
    EXPECT_TRUE(vt::read_file(node) == image);
    // --blocks 2 takes the first two I/O blocks, 1 MiB, and the rest must still be the image. Only
    // the run after it clears the whole partition.
    ToolRun zeroed = run_tool({"erase", "cache", "--blocks", "2", "--zero"});
    EXPECT_EQ(zeroed.status, 0) << describe(zeroed);
    EXPECT_TRUE(vt::read_file(node) == std::string(2 * kBlock, '\0') + image.substr(2 * kBlock));
    zeroed = run_tool({"erase", "cache", "--zero"});
    EXPECT_EQ(zeroed.status, 0) << describe(zeroed);
    EXPECT_TRUE(vt::read_file(node) == std::string(size, '\0'));
}

TEST_F(ToolWrite, EraseZeroWritesVerifiedZerosAndDiscardsNothing)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The short last block of 100 KiB must be zeroed too.
    const uint64_t size = 2 * MiB + 100 * KiB;
    vt::FaultDisk &disk = sandbox.add_fault_partition("cache", size);
    disk.set_contents(0, vt::pattern(size, 30));
    disk.clear_requests();
    ToolRun run = run_tool({"erase", "cache", "--zero"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(disk.contents(0, size) == std::string(size, '\0'));
    // The log was emptied after the old contents were set, so a discard found here would be from
    // the erase.
    for (const vt::DiskRequest &request : disk.requests())
        EXPECT_NE(request.kind, vt::DiskRequest::kDiscard) << testing::PrintToString(request);
}

// ---- image files ----

TEST_F(ToolWrite, AnImageFileIsWrittenInPlaceWithHolesForItsZeros)
{
    const uint64_t size = 4 * MiB;
    const std::string image =
        with_zeros(vt::pattern(3 * MiB, 31), {{kBlock, 2 * kBlock}, {5 * kBlock, kBlock}});
    const std::string path = put("image.raw", image);
    // The target starts as 4 MiB of data without holes, so the holes found later must have been
    // made by the write.
    const std::string target = put("target.img", vt::pattern(size, 32));
    json summary =
        written(run_tool({"--image", "system=" + target, "write", "system", path, "--json"}));
    EXPECT_EQ(summary["zeros"], "punched");
    EXPECT_EQ(summary["bytes_erased"], 3 * kBlock);
    EXPECT_EQ(summary["bytes_mended"], 0u);
    std::string expected = vt::pattern(size, 32);
    expected.replace(0, image.size(), image);
    EXPECT_TRUE(vt::read_file(target) == expected);
    for (uint64_t block = 0; block < size / kBlock; block++) {
        SCOPED_TRACE(block);
        // Blocks 1, 2 and 5 are the image's zeros. Blocks 6 and 7 lie beyond the image and keep
        // their old data, so they must not be holes.
        EXPECT_EQ(is_hole(target, block * kBlock, kBlock), block == 1 || block == 2 || block == 5);
    }
    EXPECT_EQ(vt::loops_over(target), std::vector<int>()) << "a loop device was left";
    ToolRun verified = run_tool({"--image", "system=" + target, "verify", "system", path});
    EXPECT_EQ(verified.status, 0) << describe(verified);
}

// ---- what it shows ----

TEST_F(ToolWrite, TheSummaryCountsTheImagesBytesNotTheBlocksTheyAreWrittenIn)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 802.5 KiB: its last I/O block is written whole, the partition's own
    // bytes after the image's.
    const std::string raw = put("odd.raw", vt::pattern(802 * KiB + 512, 70));
    // Sparse blocks of 4 KiB: the first I/O block left open; the second
    // data and zeros between stretches left open; the third zeros; the
    // image ends 300 KiB into the fourth, its last 100 KiB left open.
    const std::string sparse = put("open.simg", SparseImage()
                                                    .dont_care(150)
                                                    .raw(vt::pattern(100 * KiB, 71))
                                                    .fill(le32(0), 25)
                                                    .dont_care(56)
                                                    .fill(le32(0), 128)
                                                    .raw(vt::pattern(200 * KiB, 72))
                                                    .dont_care(25)
                                                    .bytes());
    // The sparse image covers 459 blocks of 4 KiB, 1836 KiB. Its data is 100 + 200 KiB, and 100
    // KiB of its zeros share an I/O block with data and are written: 400 KiB. The third I/O block
    // is erased whole. 600 + 224 + 100 KiB are open: 924 KiB. With the rest erased, the raw
    // image's 802.5 KiB and 221.5 KiB of zeros after it are written, making 1 MiB.
    struct Case {
        const char *what;
        std::string path;
        bool pipe;
        bool erase_rest;
        uint64_t image, written, erased, skipped;
        std::string figures;  // the summary line's, after its time
    } cases[] = {
        {"raw, a file", raw, false, false, 802 * KiB + 512, 802 * KiB + 512, 0, 0,
         "an image of 802.5 KiB, 802.5 KiB written, 0 B erased, 0 B left as they were"},
        {"raw, a stream", raw, true, false, 802 * KiB + 512, 802 * KiB + 512, 0, 0,
         "an image of 802.5 KiB, 802.5 KiB written, 0 B erased, 0 B left as they were"},
        // The rest's zeros in the image's last block are written, and the
        // blocks after it erased: every byte of the partition once.
        {"raw, the rest erased", raw, false, true, 802 * KiB + 512, MiB, 2 * MiB, 0,
         "an image of 802.5 KiB, 1.0 MiB written, 2.0 MiB erased, 0 B left as they were"},
        {"Android sparse, open beside data", sparse, false, false, 1836 * KiB, 400 * KiB, 512 * KiB,
         924 * KiB,
         "an image of 1.8 MiB, 400.0 KiB written, 512.0 KiB erased, 924.0 KiB left as they "
         "were"},
    };
    const uint64_t size = 3 * MiB;
    const std::string node = partition("system", size, 73);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The caller gives the command alone; the lambda adds the partition, the source and the
        // options the case calls for. --erase-rest goes to write and not to verify. For a pipe,
        // the source is "-" and the file is fed in by the helper.
        auto run = [&](std::vector<std::string> args, bool as_json) {
            args.insert(args.end(), {"system", c.pipe ? "-" : c.path});
            if (c.erase_rest && args[0] == "write")
                args.push_back("--erase-rest");
            if (as_json)
                args.push_back("--json");
            return c.pipe ? vt::run_tool_from_pipe(args, c.path) : run_tool(args);
        };
        vt::write_range(node, 0, vt::pattern(size, 73));
        json summary = written(run({"write"}, true));
        EXPECT_EQ(summary["image_size"], c.image);
        EXPECT_EQ(summary["bytes_written"], c.written) << summary;
        EXPECT_EQ(summary["bytes_erased"], c.erased) << summary;
        EXPECT_EQ(summary["bytes_mended"], 0u) << summary;
        EXPECT_EQ(summary["bytes_skipped"], c.skipped) << summary;

        ToolRun human = run({"write"}, false);
        EXPECT_EQ(human.status, 0) << describe(human);
        const std::string said = last_line(human.err);
        const std::string source = c.pipe ? "standard input" : c.path;
        EXPECT_EQ(said.rfind("wrote " + source + " onto system in ", 0), 0u) << said;
        // The time taken varies, so the line is split at " s: " behind it; the four characters of
        // that mark are skipped and the figures after it compared exactly.
        const size_t time = said.find(" s: ");
        ASSERT_NE(time, std::string::npos) << said;
        EXPECT_EQ(said.substr(time + 4), c.figures);

        // verify compares the image's bytes that it does not leave open.
        ToolRun verified = run({"verify"}, true);
        EXPECT_EQ(verified.status, 0) << describe(verified);
        json compared = json::parse(verified.out, nullptr, false);
        // What verify compares and what it skips add up to the image. The sparse one has 1836 -
        // 924 = 912 KiB to compare.
        EXPECT_EQ(compared["bytes_compared"], c.image - c.skipped) << verified.out;
        EXPECT_EQ(compared["bytes_skipped"], c.skipped) << verified.out;
    }
}

TEST_F(ToolWrite, ProgressComesAsJsonLinesForProgramsAndAsABarOnATerminal)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string image = with_zeros(vt::pattern(3 * MiB, 33), {{kBlock, kBlock}});
    const std::string path = put("image.raw", image);
    partition("system", 4 * MiB, 34);

    ToolRun run = run_tool({"write", "system", path, "--progress=json"});
    EXPECT_EQ(run.status, 0) << describe(run);
    std::vector<std::string> said = lines(run.err);
    // At the least there are a first and a last line of the write, one line of the check and the
    // summary.
    ASSERT_GE(said.size(), 4u) << run.err;
    std::vector<json> write, check;
    // The last line is the summary, which is not JSON, so the loop stops before it.
    for (size_t i = 0; i + 1 < said.size(); i++) {
        json line = json::parse(said[i], nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << said[i];
        (line["phase"] == "write" ? write : check).push_back(line);
    }
    ASSERT_FALSE(write.empty());
    EXPECT_EQ(write.front()["done"], 0u);
    EXPECT_EQ(write.back()["done"], image.size());
    EXPECT_EQ(write.back()["total"], image.size());
    ASSERT_FALSE(check.empty()) << "the erased block was not read back";
    EXPECT_EQ(check.back()["phase"], "check");
    // The check reads back what was erased, here one I/O block, so its count ends there and not at
    // the size of the image.
    EXPECT_EQ(check.back()["done"], kBlock);
    EXPECT_EQ(said.back().rfind("wrote " + path + " onto system in ", 0), 0u) << said.back();

    // Where no terminal can be had, only the part below is given up; the JSON lines above have
    // been checked by then, and a failure among them still counts.
    if (!vt::terminal_unavailable().empty())
        GTEST_SKIP() << "the bar was left out: " << vt::terminal_unavailable();
    ToolRun bar = run_tool({"write", "system", path}, {.terminal_err = true});
    EXPECT_EQ(bar.status, 0) << describe(bar);
    // The carriage return takes the cursor back to the start of the line, which is how the bar is
    // drawn over itself. The text caught here holds every drawing of it, one after the other, so
    // the finished bar is searched for within it.
    EXPECT_EQ(bar.err.rfind("\rwriting system [", 0), 0u) << bar.err;
    EXPECT_NE(bar.err.find("[##############################] 100%  3.0 MiB / 3.0 MiB"),
              std::string::npos)
        << bar.err;
    EXPECT_NE(bar.err.find("\rchecking system ["), std::string::npos) << bar.err;
}

// ---- compressed images ----

TEST_F(ToolWrite, EachCompressionOfARawAndOfAnImg2simgImageIsWrittenAndVerified)
{
    VT_REQUIRE_LOOP_DEVICES();
    // Data and 2 MiB of zeros, which are erased rather than written; an
    // ext4 file system, through img2simg.
    const std::string raw = with_zeros(vt::pattern(5 * MiB + 1000, 60), {{kBlock, 2 * MiB}});
    const std::string raw_path = put("data.raw", raw);
    make_ext4("/images/fs.raw", 6 * MiB);
    img2simg("/images/fs.raw", "/images/fs.simg");
    // The raw image's zeros are four whole I/O blocks, 2 MiB. For the file system no least amount
    // is claimed, hence 0.
    struct Image {
        const char *what;
        std::string path;
        std::string raw_path;  // what it stands for, byte for byte
        uint64_t erased;       // at the least
    } images[] = {
        {"raw", raw_path, raw_path, 2 * MiB},
        {"Android sparse", "/images/fs.simg", "/images/fs.raw", 0},
    };
    const uint64_t size = 8 * MiB;
    const std::string node = partition("system", size, 61);
    const std::string old = vt::pattern(size, 61);
    for (const Image &image : images) {
        // The size expected is that of the image after all its layers are undone, not of the
        // compressed or the sparse file.
        const uint64_t image_size = vt::read_file(image.raw_path).size();
        for (const vt::Compressor &compressor : vt::compressors()) {
            SCOPED_TRACE(std::string(image.what) + ", " + compressor.name);
            const std::string path = vt::compress(compressor, image.path);
            // The old pattern goes back before each compression. The image left by the one before
            // would otherwise let a write that did nothing pass.
            vt::write_range(node, 0, old);
            json summary = written(run_tool({"write", "system", path, "--json"}));
            EXPECT_EQ(summary["source"], path);
            EXPECT_EQ(summary["image_size"], image_size);
            EXPECT_GE(summary["bytes_erased"], image.erased) << summary;
            std::string output;
            EXPECT_EQ(vt::run_program(
                          {"/usr/bin/cmp", "-n", std::to_string(image_size), image.raw_path, node},
                          &output),
                      0)
                << output;
            EXPECT_TRUE(vt::read_range(node, image_size, size - image_size) ==
                        old.substr(image_size))
                << "the partition beyond the image changed";
            ToolRun verified = run_tool({"verify", "system", path});
            EXPECT_EQ(verified.status, 0) << describe(verified);
            EXPECT_EQ(verified.err.rfind("system holds " + path + ": ", 0), 0u) << verified.err;
        }
    }
}

TEST_F(ToolWrite, OneLayerOfCompressionIsUndoneAndThePartitionHoldsWhatItHeld)
{
    VT_REQUIRE_LOOP_DEVICES();
    // A gzip ramdisk and an lz4 kernel, as they are shipped: each is
    // itself compressed, and must reach the partition as those bytes.
    put("ramdisk.cpio", vt::pattern(1 * MiB + 300, 70));
    // compress gives the path of the file it made. Its bytes are read back and stored under a
    // plain name, so that they can be compressed again and later compared with the partition.
    const std::string ramdisk =
        vt::read_file(vt::compress(vt::compressor("gzip"), "/images/ramdisk.cpio"));
    put("ramdisk.img", ramdisk);
    put("kernel", vt::pattern(2 * MiB + 7, 71));
    const std::string kernel =
        vt::read_file(vt::compress(vt::compressor("lz4 -l"), "/images/kernel"));
    put("Image.lz4", kernel);
    // xz and lz4 will not compress a file named as theirs.
    put("Image.bin", kernel);
    const std::string raw = vt::pattern(MiB + 100, 72);
    put("plain.img", raw);
    auto outer = [](const char *name, const char *path) {
        return vt::compress(vt::compressor(name), path);
    };
    // 1572869 zero bytes follow the end of the zstd frame. They are padding of the file and must
    // not be taken for part of the image.
    const std::string zeros_after =
        put("padded.img.zst",
            vt::read_file(outer("zstd", "/images/plain.img")) + std::string(3 * MiB / 2 + 5, '\0'));
    const std::string plain_xz = vt::read_file(outer("xz", "/images/plain.img"));
    put("plain-xz.bin", plain_xz);
    // Frame header (content size 62450), an RLE block of 32606 bytes, an
    // empty raw block that is the last; then a frame of no size.
    const std::string short_frame =
        put("short-frame.zst", std::string("\x28\xb5\x2f\xfd\x50\x2a\xf2\xf2\xf2\xfa\x03\xc6"
                                           "\x01\x00\x00\x28\xb5\x2f\xfd\x00\x4c\x00\x00\x00"
                                           "\x00\x00\x00\x00\x00\x00\x31\x00\x00\x00\x00\x00"
                                           "\x00\x00\x01",
                                           39));
    std::string lzop_output;
    // lzop puts its result beside the input as plain.img.lzo and keeps the input, which the table
    // below compresses again with other programs.
    ASSERT_EQ(vt::run_program({"/usr/bin/lzop", "-f", "-q", "/images/plain.img"}, &lzop_output), 0)
        << lzop_output;
    // An entry with no bytes in `holds` is a refusal, and `said` is then the line expected. The
    // same lz4 file appears with and without --as-is: with it the partition gets the file's bytes,
    // without it the kernel they unpack to. Where an lz4 file is wrapped in another layer, only
    // the outer one is undone.
    struct Case {
        const char *what;
        std::string path;
        std::vector<std::string> options;
        std::string holds;  // the partition's first bytes afterwards; "" where refused
        std::string said;   // where refused: the line
    } cases[] = {
        {"a gzip ramdisk in xz", outer("xz", "/images/ramdisk.img"), {}, ramdisk, {}},
        {"the same in zstd", outer("zstd", "/images/ramdisk.img"), {}, ramdisk, {}},
        {"the same in bzip2", outer("bzip2", "/images/ramdisk.img"), {}, ramdisk, {}},
        {"an lz4 kernel in zstd", outer("zstd", "/images/Image.lz4"), {}, kernel, {}},
        {"the same in lz4", outer("lz4", "/images/Image.bin"), {}, kernel, {}},
        {"an lz4 kernel as it stands", "/images/Image.lz4", {"--as-is"}, kernel, {}},
        {"an lz4 kernel, decompressed",
         "/images/Image.lz4",
         {},
         vt::read_file("/images/kernel"),
         {}},
        {"xz in xz", outer("xz", "/images/plain-xz.bin"), {}, plain_xz, {}},
        {"pzstd's, a skippable frame first", outer("pzstd", "/images/plain.img"), {}, raw, {}},
        {"zstd with zeros after its frame", zeros_after, {}, raw, {}},
        // A frame whose header says more than its blocks hold, the last of
        // them empty: libzstd tells only where it decodes the frame in one
        // go.
        {"a zstd frame shorter than its header says",
         short_frame,
         {},
         {},
         "varnel: cannot decompress " + short_frame +
             " (zstd) past byte 32606 of what it holds, 39 bytes of it read: a frame holds 32606 "
             "bytes, where its header says 62450"},
        {"lzop",
         "/images/plain.img.lzo",
         {},
         {},
         "varnel: /images/plain.img.lzo: an lzop file: varnel cannot decompress lzop; decompress "
         "it first"},
    };
    const uint64_t size = 4 * MiB;
    const std::string node = partition("boot", size, 73);
    const std::string old = vt::pattern(size, 73);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_range(node, 0, old);
        std::vector<std::string> args = {"write", "boot", c.path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = run_tool(args);
        if (c.holds.empty()) {
            EXPECT_EQ(run.status, 1) << describe(run);
            // A write that had begun adds that nothing was written.
            const std::string said = last_line(run.err);
            // Whether the tool notices before or after the write has begun depends on how the data
            // is decoded, so both forms of the line are accepted. Either way the partition must be
            // untouched.
            EXPECT_TRUE(said == c.said || said == c.said + " (nothing was written)") << said;
            EXPECT_TRUE(vt::read_file(node) == old) << "the partition changed";
            args[0] = "verify";
            EXPECT_EQ(last_line(run_tool(args).err), c.said);
            continue;
        }
        EXPECT_EQ(run.status, 0) << describe(run);
        const std::string now = vt::read_file(node);
        EXPECT_TRUE(now.substr(0, c.holds.size()) == c.holds) << "not what the file held";
        EXPECT_TRUE(now.substr(c.holds.size()) == old.substr(c.holds.size()))
            << "the partition beyond the image changed";
        // Only the command is changed, so options such as --as-is reach verify too and it reads
        // the file the same way.
        args[0] = "verify";
        ToolRun verified = run_tool(args);
        EXPECT_EQ(verified.status, 0) << describe(verified);
    }
    // verify reads an image as write does: a partition that holds the
    // ramdisk's contents, as the chain of filters had written it, is not
    // the image.
    vt::write_range(node, 0, vt::read_file("/images/ramdisk.cpio"));
    // The first case must stay the gzip ramdisk in xz: the partition now holds what is inside both
    // layers, and verify, undoing one, has to find it different.
    EXPECT_EQ(run_tool({"verify", "boot", cases[0].path}).status, 1);
}

TEST_F(ToolWrite, ACompressedImageOnStandardInputIsWrittenFromAPipeOrAFile)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string raw = with_zeros(vt::pattern(3 * MiB + 5, 62), {{MiB, MiB}});
    put("stdin.raw", raw);
    make_ext4("/images/fs.raw", 4 * MiB);
    img2simg("/images/fs.raw", "/images/fs.simg");
    // gzip files one after another, as cat makes them, and zeros after.
    const vt::Compressor &gzip = vt::compressor("gzip");
    // The cut falls one byte into the stretch of zeros, so the second gzip member begins inside it
    // and neither part is a whole number of blocks.
    put("head.raw", raw.substr(0, MiB + 1));
    put("tail.raw", raw.substr(MiB + 1));
    // The two members unpack to the whole raw image; the 4096 zeros after them belong to no member
    // and must not lengthen it.
    const std::string members =
        put("members.raw.gz", vt::read_file(vt::compress(gzip, "/images/head.raw")) +
                                  vt::read_file(vt::compress(gzip, "/images/tail.raw")) +
                                  std::string(4096, '\0'));
    struct Case {
        const char *what;
        std::string path;
        std::string image;
        bool pipe;  // else the file itself is standard input
    } cases[] = {
        {"raw, xz, through a pipe", vt::compress(vt::compressor("xz"), "/images/stdin.raw"), raw,
         true},
        {"raw, gzip, from the file", vt::compress(vt::compressor("gzip"), "/images/stdin.raw"), raw,
         false},
        {"Android sparse, zstd, through a pipe",
         vt::compress(vt::compressor("zstd"), "/images/fs.simg"), vt::read_file("/images/fs.raw"),
         true},
        {"Android sparse, bzip2, from the file",
         vt::compress(vt::compressor("bzip2"), "/images/fs.simg"), vt::read_file("/images/fs.raw"),
         false},
        {"raw, two gzip members and zeros, through a pipe", members, raw, true},
        {"raw, two gzip members and zeros, from the file", members, raw, false},
    };
    const uint64_t size = 6 * MiB;
    const std::string node = partition("system", size, 63);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_range(node, 0, vt::pattern(size, 63));
        // The two ways differ for the tool: a pipe can be read once from front to back, while a
        // redirected file is a regular file on standard input and can be measured and sought in.
        // The results must be the same.
        auto run = [&](const std::vector<std::string> &args) {
            return c.pipe ? vt::run_tool_from_pipe(args, c.path)
                          : vt::run_tool_redirected(args, "< " + c.path);
        };
        json summary = written(run({"write", "system", "-", "--json"}));
        EXPECT_EQ(summary["source"], "standard input");
        EXPECT_EQ(summary["image_size"], c.image.size());
        std::string expected = vt::pattern(size, 63);
        expected.replace(0, c.image.size(), c.image);
        EXPECT_TRUE(vt::read_file(node) == expected);
        // Each run gets the input from its beginning, so verify reads the whole stream again.
        ToolRun verified = run({"verify", "system", "-"});
        EXPECT_EQ(verified.status, 0) << describe(verified);
    }
}

TEST_F(ToolWrite, ACorruptOrCutOffStreamStopsTheWriteWithTheDecompressorsWordsAndHowFarItCame)
{
    VT_REQUIRE_LOOP_DEVICES();
    // Bytes that hardly compress: cut at two thirds, the stream holds some
    // 2 MiB of the image's 3.
    const std::string image = vt::pattern(3 * MiB, 64);
    put("image.raw", image);
    const std::string xz = vt::read_file(vt::compress(vt::compressor("xz"), "/images/image.raw"));
    const size_t at = xz.size() * 2 / 3;
    std::string corrupt = xz;
    // Sixteen bytes at two thirds of the file are overwritten and its length stays the same. The
    // end of the file is intact, so the damage shows only when the data there is decoded.
    corrupt.replace(at, 16, std::string(16, '\x55'));
    const std::string cut_path = put("cut.raw.xz", xz.substr(0, at));
    const std::string corrupt_path = put("corrupt.raw.xz", corrupt);
    const std::string zstd =
        vt::read_file(vt::compress(vt::compressor("zstd"), "/images/image.raw"));
    const std::string cut_zstd = put("cut.raw.zst", zstd.substr(0, zstd.size() * 2 / 3));
    // gzip files that only their trailers tell wrong, each refused by gzip
    // -t: all the member holds comes out before the check fails.
    const std::string gzip =
        vt::read_file(vt::compress(vt::compressor("gzip"), "/images/image.raw"));
    const std::string crc_path = "/images/crc.raw.gz", length_path = "/images/length.raw.gz",
                      deflate_path = "/images/deflate.raw.gz";
    // The helper's own assertions return only from the helper; this wrapper makes a fatal failure
    // in it end the test, so that no case runs on a file that was not made.
    ASSERT_NO_FATAL_FAILURE(vt::write_damaged_gzip(gzip, vt::GzipDamage::kCrc32, crc_path));
    ASSERT_NO_FATAL_FAILURE(vt::write_damaged_gzip(gzip, vt::GzipDamage::kLength, length_path));
    ASSERT_NO_FATAL_FAILURE(
        vt::write_damaged_gzip(gzip, vt::GzipDamage::kDeflateData, deflate_path));
    // 3145728, the whole image. For a wrong trailer the line must say that all of it had been
    // unpacked before the check failed.
    const std::string whole = std::to_string(image.size());
    // What the stream held before it failed.
    enum class Held {
        kNone,   // refused before the first byte: an xz file's end is read first
        kSome,   // cut off: only what it had, as the image has it
        kAll,    // its trailer wrong: all the image, as the image has it
        kWrong,  // corrupt: what it held before its check may be written
    };
    // The cut xz file stands here twice. As a file its end can be read first, so nothing is
    // written and the message says byte 0. Through a pipe the end cannot be seen before the rest,
    // so the write begins and stops where the data runs out.
    struct Case {
        const char *what;
        std::string path;
        bool pipe;
        std::string said;   // the start of the line
        const char *words;  // the decompressor's, after it
        Held held;
    } cases[] = {
        {"an xz file cut off", cut_path, false,
         "varnel: cannot decompress " + cut_path + " (xz) past byte 0 ",
         "the file does not end as an xz file does (cut short", Held::kNone},
        {"the same through a pipe", cut_path, true,
         "varnel: cannot decompress standard input (xz) past byte ",
         "the file ends before its xz stream does (cut short)", Held::kSome},
        {"a zstd stream cut off", cut_zstd, false,
         "varnel: cannot decompress " + cut_zstd + " (zstd) past byte ",
         "the file ends before its zstd stream does (cut short)", Held::kSome},
        {"a corrupt xz stream", corrupt_path, false,
         "varnel: cannot decompress " + corrupt_path + " (xz) past byte ",
         "the compressed data is corrupt", Held::kWrong},
        {"a gzip file whose CRC32 is wrong", crc_path, false,
         "varnel: cannot decompress " + crc_path + " (gzip) past byte " + whole +
             " of what it holds, ",
         "incorrect data check", Held::kAll},
        {"the same through a pipe", crc_path, true,
         "varnel: cannot decompress standard input (gzip) past byte " + whole +
             " of what it holds, ",
         "incorrect data check", Held::kAll},
        {"a gzip file whose length is wrong", length_path, false,
         "varnel: cannot decompress " + length_path + " (gzip) past byte " + whole +
             " of what it holds, ",
         "incorrect length check", Held::kAll},
        {"a gzip file with a byte of its deflate data wrong", deflate_path, false,
         "varnel: cannot decompress " + deflate_path + " (gzip) past byte ", "incorrect data check",
         Held::kWrong},
    };
    const uint64_t size = 4 * MiB;
    const std::string old = vt::pattern(size, 65);
    const std::string node = partition("system", size, 65);
    // The line that `command` of the case's stream fails with, checked:
    // for verify, an image it cannot read is trouble.
    auto refused = [&](const std::string &command, const Case &c) {
        std::vector<std::string> args = {command, "system", c.pipe ? "-" : c.path};
        ToolRun run = c.pipe ? vt::run_tool_from_pipe(args, c.path) : run_tool(args);
        EXPECT_EQ(run.status, command == "verify" ? 2 : 1) << describe(run);
        const std::string said = last_line(run.err);
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
        return said;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_range(node, 0, old);
        const std::string said = refused("write", c);
        if (c.held == Held::kNone) {
            EXPECT_TRUE(vt::read_file(node) == old) << "the partition changed";
            continue;
        }
        // What the write had come to: on the partition for certain, as the
        // stream gave it, and not the first block.
        const std::string stopped =
            " (the write stopped: system holds the image's bytes 524288 to ";
        const size_t told = said.find(stopped);
        ASSERT_NE(told, std::string::npos) << said;
        // stoull reads the digits after the phrase and stops at the comma that follows them.
        const uint64_t reached = std::stoull(said.substr(told + stopped.size()));
        const std::string first = ", its first I/O block as it was)";
        EXPECT_EQ(said.substr(said.size() - first.size()), first) << said;
        // At least one I/O block after the first must be in place: bytes 524288 to 1048576. That
        // keeps the comparison below from passing on an empty range.
        EXPECT_GE(reached, MiB) << said;
        // A stream that was cut off cannot have given the whole image. One with a wrong trailer
        // can, so there the end itself is allowed.
        if (c.held == Held::kSome) {
            EXPECT_LT(reached, image.size()) << said;
        } else {
            EXPECT_LE(reached, image.size()) << said;
        }
        const std::string now = vt::read_file(node);
        EXPECT_TRUE(now.substr(0, kBlock) == old.substr(0, kBlock)) << "the first block changed";
        // Corrupt data may unpack to wrong bytes before a check catches it, so for those cases the
        // written blocks are not compared, only the first one.
        if (c.held != Held::kWrong) {
            EXPECT_TRUE(now.substr(kBlock, reached - kBlock) ==
                        image.substr(kBlock, reached - kBlock))
                << "the blocks before the failure are not the image's";
        }
    }
    // Nor does verify take them for the image where the partition holds
    // it whole: a stream whose bytes are the image's as far as they go
    // fails only as it fails to decompress; a corrupt one may differ first.
    vt::write_range(node, 0, image);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("verify, ") + c.what);
        if (c.held != Held::kWrong) {
            refused("verify", c);
            continue;
        }
        // These streams give bytes that differ from the partition before their check fails, so the
        // exit status is that of a difference, 1. The path is passed directly, so a corrupt case
        // that is to come through a pipe needs another call here.
        ToolRun run = run_tool({"verify", "system", c.path});
        EXPECT_EQ(run.status, 1) << describe(run);
    }
}

TEST_F(ToolWrite, ACompressedImagesProgressCountsTheImageWhereItsSizeIsSaidElseTheFilesBytes)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string raw = with_zeros(vt::pattern(3 * MiB, 66), {{kBlock, kBlock}});
    put("image.raw", raw);
    const std::string path = vt::compress(vt::compressor("xz"), "/images/image.raw");
    const uint64_t compressed = vt::read_file(path).size();
    const std::string gzip = vt::compress(vt::compressor("gzip"), "/images/image.raw");
    const uint64_t gzipped = vt::read_file(gzip).size();
    make_ext4("/images/fs.raw", 4 * MiB);
    img2simg("/images/fs.raw", "/images/fs.simg");
    const std::string sparse = vt::compress(vt::compressor("gzip"), "/images/fs.simg");
    partition("system", 5 * MiB, 67);
    // `total` is JSON so that it can be null as well as a number: null is what a pipe's lines
    // carry, since nothing tells how long it is. `done` is counted in the same unit as the total
    // where there is one, so for the gzip file both are the compressed size, though the summary
    // still gives the image as 3.0 MiB.
    struct Case {
        const char *what;
        std::string path;
        bool pipe;
        json total;     // of every line
        uint64_t done;  // of the last
        const char *image;
    } cases[] = {
        // An xz file's index tells the size of the image it holds.
        {"raw, xz", path, false, raw.size(), raw.size(), ": an image of 3.0 MiB, "},
        // Of a stream, or where nothing tells the size, the file's bytes
        // are counted against its size.
        {"raw, xz, through a pipe", path, true, nullptr, compressed, ": an image of 3.0 MiB, "},
        {"raw, gzip", gzip, false, gzipped, gzipped, ": an image of 3.0 MiB, "},
        // A sparse image's header tells its size.
        {"Android sparse, gzip", sparse, false, 4 * MiB, 4 * MiB, ": an image of 4.0 MiB, "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"write", "system", c.pipe ? "-" : c.path,
                                         "--progress=json"};
        ToolRun run = c.pipe ? vt::run_tool_from_pipe(args, c.path) : run_tool(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        std::vector<std::string> said = lines(run.err);
        ASSERT_GE(said.size(), 2u) << run.err;
        std::vector<json> write;
        // The summary at the end is not JSON and is left out. Lines of the check phase are parsed
        // too but not kept, as their totals count something else.
        for (size_t i = 0; i + 1 < said.size(); i++) {
            json line = json::parse(said[i], nullptr, false);
            ASSERT_FALSE(line.is_discarded()) << said[i];
            if (line["phase"] == "write")
                write.push_back(line);
        }
        ASSERT_FALSE(write.empty());
        EXPECT_EQ(write.front()["done"], 0u);
        uint64_t last = 0;
        // The total may not change on the way, and the count may stand still but not go back.
        for (const json &line : write) {
            EXPECT_EQ(line["total"], c.total) << line;
            EXPECT_GE(line["done"].get<uint64_t>(), last) << line;
            last = line["done"].get<uint64_t>();
        }
        EXPECT_EQ(last, c.done);
        // The summary tells the image's size, known at last.
        const std::string summary = said.back();
        EXPECT_EQ(summary.rfind("wrote " + std::string(c.pipe ? "standard input" : c.path) +
                                    " onto system in ",
                                0),
                  0u)
            << summary;
        EXPECT_NE(summary.find(c.image), std::string::npos) << summary;
    }

    if (!vt::terminal_unavailable().empty())
        GTEST_SKIP() << "the bar was left out: " << vt::terminal_unavailable();
    ToolRun bar = run_tool({"write", "system", path}, {.terminal_err = true});
    EXPECT_EQ(bar.status, 0) << describe(bar);
    EXPECT_EQ(bar.err.rfind("\rwriting system [", 0), 0u) << bar.err;
    EXPECT_NE(bar.err.find("[##############################] 100% "), std::string::npos) << bar.err;
}

// ---- read ----

TEST_F(ToolWrite, ReadCopiesThePartitionOrItsFirstBytesWhereverItIsSent)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 3 * MiB + 100 * KiB;
    const std::string node = partition("system", size, 35);
    const std::string bytes = vt::pattern(size, 35);
    // 1536K is three whole I/O blocks, while 1000001 bytes end inside the second one. The sizes
    // are given once with "=" and otherwise as an argument of their own. The last case sends the
    // bytes to standard output, which the shell redirects to a file.
    struct Case {
        std::vector<std::string> args;
        std::string redirections;
        std::string expected;
    } cases[] = {
        {{"read", "system", "/images/all"}, "", bytes},
        {{"read", "system", "/images/part", "--size", "1536K"}, "", bytes.substr(0, 1536 * KiB)},
        {{"read", "system", "/images/odd", "--size=1000001"}, "", bytes.substr(0, 1000001)},
        {{"read", "system", "-", "--size", "2M"}, "> /images/out", bytes.substr(0, 2 * MiB)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2]);
        ToolRun run = c.redirections.empty() ? run_tool(c.args)
                                             : vt::run_tool_redirected(c.args, c.redirections);
        EXPECT_EQ(run.status, 0) << describe(run);
        std::string path = c.args[2] == "-" ? "/images/out" : c.args[2];
        EXPECT_TRUE(vt::read_file(path) == c.expected) << path;
    }
    // More than the partition holds is refused instead of being cut down to 3248128 bytes, and the
    // destination must not exist afterwards.
    ToolRun beyond = run_tool({"read", "system", "/images/x", "--size", "4M"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(last_line(beyond.err), "varnel: system holds 3.1 MiB (3248128 bytes): it has no "
                                     "4.0 MiB (4194304 bytes) to read");
    EXPECT_NE(access("/images/x", F_OK), 0) << "a file was left";
}

TEST_F(ToolWrite, ReadRefusesADestinationThatCannotHoldWhatIsAsked)
{
    VT_REQUIRE_LOOP_DEVICES();
    partition("system", 2 * MiB, 36);
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"read", "system", "-", "--sparse"},
         "varnel: --sparse makes holes, and standard output is not a regular file that can "
         "have them"},
        {{"read", "system", "-", "--android-sparse"}, "varnel: standard output cannot seek"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        // With sh -c the first argument after the script is $0, here the tool, and the rest are
        // "$@"; the quotes pass each one on unchanged. The pipe to cat makes the tool's standard
        // output something that cannot seek, which is the case wanted.
        std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" | cat > /images/out",
                                         VT_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ToolRun run = vt::run_process(argv);
        // The shell's status is cat's: the tool's is its message, the
        // sparse writer's own for a destination that cannot seek, with
        // nothing to add: nothing reached it.
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind(c.said, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find("had the first"), std::string::npos) << run.err;
        // cat passes on whatever reaches the pipe, so an empty file shows that the tool wrote
        // nothing before it refused.
        EXPECT_EQ(vt::read_file("/images/out"), "");
    }
}

TEST_F(ToolWrite, AReadThatFailsLeavesNoPartOfThePartitionPassingForAll)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The disk's file is the partition: no cache, no read-ahead, each read
    // of the library's reaches the disk once.
    const uint64_t size = 3 * MiB;
    vt::FaultDisk &disk = sandbox.add_fault_file_partition("mmcblk0p9", "system", size);
    disk.set_contents(0, vt::pattern(size, 37));
    // The read fails either at 2 MiB, after part of the copy was written, or at byte 0, before
    // anything was. The addition that the file keeps none of it is expected only in the first
    // case. Each is tried with and without a file already at the destination.
    struct Case {
        std::string path;
        uint64_t failing;
        std::string said;
        bool there;  // the file was there before
    } cases[] = {
        {"/images/made", 2 * MiB, " (/images/made keeps none of it)", false},
        {"/images/there", 2 * MiB, " (/images/there keeps none of it)", true},
        {"/images/first", 0, "", false},
        {"/images/kept", 0, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // put adds "/images/" itself, so those eight characters are taken off the path.
        if (c.there)
            put(c.path.substr(8), "an older copy");
        disk.fail_next_read(c.failing);
        ToolRun run = run_tool({"read", "system", c.path});
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(last_line(run.err), "varnel: cannot read system at byte " +
                                          std::to_string(c.failing) + ": Input/output error" +
                                          c.said);
        // A file the tool made itself is removed again, so that no partial copy can be taken for
        // the partition.
        if (!c.there) {
            EXPECT_NE(access(c.path.c_str(), F_OK), 0) << "the file made was left";
        } else {
            // Emptied once written, as it was when nothing was.
            std::string now = vt::read_file(c.path);
            // 13 is the length of "an older copy". The older file survives if the very first read
            // fails; once part of the copy has gone over it, it is left empty.
            EXPECT_EQ(now.size(), c.failing ? 0u : 13u);
            EXPECT_TRUE(c.failing || now == "an older copy");
        }
        // The fault was used, so the failure came from the disk's read at that offset and not from
        // something else.
        EXPECT_EQ(disk.armed_faults(), 0u);
    }
}

}  // namespace
