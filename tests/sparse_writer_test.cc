// SPDX-License-Identifier: Apache-2.0
// The sparse writer as `varnel read --android-sparse` uses it: what it
// writes, simg2img turns back into the same bytes, and the tool's own
// source reads back as the same image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "base/unique_fd.h"
#include "failure.h"
#include "image_files.h"
#include "images/source.h"
#include "images/sparse_writer.h"
#include "pattern.h"
#include "sandbox.h"

namespace {

using varnel::UniqueFd;
using varnel::tool::Extent;
using varnel::tool::open_source;
using varnel::tool::Source;
using varnel::tool::SparseWriter;
using vt::failure_of;
using Kind = Extent::Kind;

// Writes images through SparseWriter and checks the files from three sides: fields read straight
// from the bytes, what simg2img makes of them, and what the tool's own source reads back.
// write_sparse() follows the order a writer needs: the full size at construction, add() until that
// many bytes are given, then finish(). The later tests drive a writer by hand, for an output that
// does not start at offset 0, outputs that are refused, and images given short or long.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Builds the little-endian value from its highest byte down, whatever the host's byte order. The
// cast keeps bytes of 0x80 and above from being sign-extended, and at + 4 must not pass the file's
// end. In the sparse header, offset 12 holds the block size, 20 the number of chunks and 24 the
// checksum.
uint32_t field32(const std::string &file, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--)
        value = value << 8 | static_cast<unsigned char>(file[at + i]);
    return value;
}

// `image` written to `path` through a SparseWriter, given in parts of
// `part` bytes (the last shorter).
void write_sparse(const std::string &path, const std::string &image, size_t part)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    SparseWriter writer(fd.get(), path, image.size());
    // For an empty image the loop does not run, and finish() alone completes the file.
    for (size_t at = 0; at < image.size(); at += part)
        writer.add(image.data() + at, std::min(part, image.size() - at));
    writer.finish();
    ASSERT_EQ(fd.close(), 0);
}

class SparseWriterTest : public vt::SandboxTest {
protected:
    // Reads `path` back with the tool's own source.
    vt::WholeImage read_back(const std::string &path)
    {
        std::unique_ptr<Source> source = open_source({path});
        EXPECT_EQ(source->description(), "Android sparse image");
        return vt::read_whole(*source);
    }
};

// Blocks of random data, of zeros and of other patterns, in runs.
std::string mixed_image(size_t block)
{
    // The image is ten blocks long. block must be a multiple of 4, or the four-byte patterns would
    // not end on a block boundary.
    std::string image = vt::pattern(block, 1);
    image += std::string(3 * block, '\0');
    // Each turn adds four bytes: with a block of 4096, 2048 turns make 8192 bytes, which is two
    // blocks.
    for (int i = 0; i < 2 * static_cast<int>(block) / 4; i++)
        image += "abcd";
    for (int i = 0; i < static_cast<int>(block) / 4; i++)
        image += "efgh";
    image += vt::pattern(2 * block, 2);
    image += std::string(block, '\xff');
    return image;
}

TEST_F(SparseWriterTest, Simg2imgTurnsItsImagesBackIntoTheSameBytes)
{
    // The extra image is 10 KiB + 5 KiB = 15360 bytes, which leaves 3072 after whole 4096-byte
    // blocks, so the writer has to fall back to blocks of 1024.
    std::vector<vt::RawFixture> fixtures = vt::make_raw_fixtures();
    // A size that is a whole number of KiB but not of 4 KiB.
    std::string odd = mixed_image(1024) + vt::pattern(5 * KiB, 3);
    vt::write_file("/tmp/odd.raw", odd);
    fixtures.push_back({"KiB", "/tmp/odd.raw"});
    for (const vt::RawFixture &fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        std::string raw = vt::read_file(fixture.path);
        // Parts of MiB + 7 bytes do not end on block boundaries, so an image larger than one part
        // makes the writer carry an incomplete block from one add() to the next.
        write_sparse("/tmp/out.simg", raw, MiB + 7);
        std::string file = vt::read_file("/tmp/out.simg");
        EXPECT_EQ(field32(file, 12), raw.size() % 4096 == 0 ? 4096u : 1024u);
        EXPECT_EQ(field32(file, 24), 0u);
        vt::simg2img({"/tmp/out.simg"}, "/tmp/back.raw");
        // Compared inside EXPECT_TRUE so that a failure does not print whole images.
        EXPECT_TRUE(vt::read_file("/tmp/back.raw") == raw);
        vt::WholeImage whole = read_back("/tmp/out.simg");
        EXPECT_TRUE(whole.bytes == raw);
        // Zeros are written, not left open to what the target holds.
        for (const Extent &e : whole.extents)
            EXPECT_NE(e.kind, Kind::kDontCare);
    }
}

TEST_F(SparseWriterTest, RawChunksForDataFillChunksForRepeatedPatterns)
{
    std::string image = mixed_image(4096);
    write_sparse("/tmp/mixed.simg", image, image.size());
    std::string file = vt::read_file("/tmp/mixed.simg");
    // RAW 1, FILL 0 3, FILL abcd 2, FILL efgh 1, RAW 2, FILL 0xffffffff 1.
    EXPECT_EQ(field32(file, 20), 6u);
    // The file header is 28 bytes and each chunk header 12. A raw chunk adds its blocks and a fill
    // chunk only its four-byte value, 16 in all, which brings the file to 12404 bytes.
    EXPECT_EQ(file.size(), 28u + (12 + 4096) + 16 * 3 + (12 + 2 * 4096) + 16);
    vt::WholeImage whole = read_back("/tmp/mixed.simg");
    EXPECT_EQ(whole.bytes, image);
    std::vector<std::pair<Kind, uint64_t>> extents;
    for (const Extent &e : whole.extents)
        extents.emplace_back(e.kind, e.length / 4096);
    // The source reports a fill of zeros as kZero and the other fills as kData. It keeps one
    // extent for each chunk, even where data follows data.
    EXPECT_EQ(extents, (std::vector<std::pair<Kind, uint64_t>>{{Kind::kData, 1},
                                                               {Kind::kZero, 3},
                                                               {Kind::kData, 2},
                                                               {Kind::kData, 1},
                                                               {Kind::kData, 2},
                                                               {Kind::kData, 1}}));
}

TEST_F(SparseWriterTest, TheSameFileHoweverTheBytesAreGiven)
{
    std::string image = mixed_image(4096) + vt::pattern(40 * KiB, 4) + mixed_image(4096);
    write_sparse("/tmp/whole.simg", image, image.size());
    std::string expected = vt::read_file("/tmp/whole.simg");
    // The sizes lie below, at and just beside a block, so block ends fall at many places within a
    // part. Where chunks begin and end must depend on the bytes alone, not on the calls that
    // brought them.
    for (size_t part :
         {size_t{1}, size_t{3}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{12345}}) {
        SCOPED_TRACE(part);
        write_sparse("/tmp/parts.simg", image, part);
        EXPECT_TRUE(vt::read_file("/tmp/parts.simg") == expected);
    }
}

TEST_F(SparseWriterTest, RawChunksAreCutAt16MiB)
{
    std::string image = vt::pattern(33 * MiB + 4 * KiB, 5);
    // 16 is not a multiple of 3, so the first cut falls inside a part: five parts make 15 MiB, and
    // the sixth is split after 1 MiB.
    write_sparse("/tmp/long.simg", image, 3 * MiB);
    std::string file = vt::read_file("/tmp/long.simg");
    // 33 MiB + 4 KiB becomes chunks of 16 MiB, 16 MiB and 1 MiB + 4 KiB.
    EXPECT_EQ(field32(file, 20), 3u);
    // The first chunk header starts at 28, and its length in blocks is 4 bytes in: 16 MiB / 4096 =
    // 4096.
    EXPECT_EQ(field32(file, 28 + 4), 16 * MiB / 4096);
    vt::simg2img({"/tmp/long.simg"}, "/tmp/long.raw");
    EXPECT_TRUE(vt::read_file("/tmp/long.raw") == image);
}

TEST_F(SparseWriterTest, AnEmptyImage)
{
    write_sparse("/tmp/empty.simg", "", 1);
    std::string file = vt::read_file("/tmp/empty.simg");
    // No bytes still make a valid image, which is the file header alone.
    EXPECT_EQ(file.size(), 28u);
    EXPECT_EQ(field32(file, 20), 0u);
    EXPECT_EQ(read_back("/tmp/empty.simg").bytes, "");
}

TEST_F(SparseWriterTest, TheImageBeginsWhereTheOutputStands)
{
    std::string image = mixed_image(4096);
    vt::write_file("/tmp/after.bin", "prefix");
    UniqueFd fd(open("/tmp/after.bin", O_WRONLY | O_CLOEXEC));
    // The writer has to take this position as its start. If finish() rewrote the header at offset
    // 0, it would overwrite the prefix.
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_END), 6);
    SparseWriter writer(fd.get(), "/tmp/after.bin", image.size());
    writer.add(image.data(), image.size());
    writer.finish();
    std::string file = vt::read_file("/tmp/after.bin");
    // The descriptor is left at the image's end, for what may follow.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(file.size()));
    EXPECT_EQ(file.substr(0, 6), "prefix");
    vt::write_file("/tmp/after.simg", file.substr(6));
    EXPECT_EQ(read_back("/tmp/after.simg").bytes, image);
}

TEST_F(SparseWriterTest, OutputsItCannotWriteAreRefused)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    // Each refusal comes from the constructor, before any image data is given.
    EXPECT_EQ(failure_of([&] { SparseWriter(out.get(), "standard output", 4096); }),
              "standard output cannot seek: an Android sparse image is written to a file, whose "
              "header is rewritten at the end");
    // With O_APPEND, each write goes to the end of the file wherever the descriptor stands, so a
    // rewritten header would land after the data.
    UniqueFd append(open("/tmp/log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    EXPECT_EQ(failure_of([&] { SparseWriter(append.get(), "/tmp/log", 4096); }),
              "/tmp/log is open for appending: an Android sparse image rewrites its header");
    UniqueFd file(open("/tmp/odd.simg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(failure_of([&] { SparseWriter(file.get(), "/tmp/odd.simg", 4096 + 512); }),
              "an Android sparse image cannot hold 4608 bytes: it holds whole KiB, up to 2^32 "
              "blocks");
    UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full)
        GTEST_SKIP() << "no /dev/full here";
    // /dev/full can seek but fails every write with ENOSPC, so this message shows that the
    // constructor already writes to the output.
    EXPECT_EQ(failure_of([&] { SparseWriter(full.get(), "/dev/full", 4096); }),
              "cannot write /dev/full: No space left on device");
}

TEST_F(SparseWriterTest, TheImageMustBeGivenWhole)
{
    UniqueFd fd(open("/tmp/part.simg", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string image = vt::pattern(8192, 6);
    {
        SparseWriter writer(fd.get(), "/tmp/part.simg", 8192);
        writer.add(image.data(), 5000);
        EXPECT_EQ(failure_of([&] { writer.finish(); }),
                  "only 5000 of the image's 8192 bytes for /tmp/part.simg");
        // 5000 + 3193 = 8193, one byte more than was announced. The failed finish() before it does
        // not reset the count.
        EXPECT_EQ(failure_of([&] { writer.add(image.data(), 3193); }),
                  "more than the 8192 bytes of the image for /tmp/part.simg");
    }
    // A writer that never finished leaves a header that counts no chunk:
    // the image is refused, not taken for the zeros it lacks.
    std::string failure =
        failure_of([] { std::unique_ptr<Source> source = open_source({"/tmp/part.simg"}); });
    EXPECT_EQ(failure, "/tmp/part.simg at offset 28: the chunks end at block 0 of total_blks 2: "
                       "the image is cut short");
}

}  // namespace
