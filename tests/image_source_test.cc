// SPDX-License-Identifier: Apache-2.0
// Image sources as the commands see them: every extent sequence against the
// raw bytes it stands for, from files and from pipes; Android sparse images
// made by img2simg and by the tests' own writer; every malformed image with
// its message; the pieces of a split image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <zlib.h>

#include "failure.h"
#include "image_files.h"
#include "images/fd_input.h"
#include "images/source.h"
#include "images/sparse_source.h"
#include "pattern.h"
#include "sandbox.h"
#include "sparse_image.h"

namespace {

using varnel::tool::Extent;
using varnel::tool::FdInput;
using varnel::tool::open_received;
using varnel::tool::open_source;
using varnel::tool::Source;
using varnel::tool::SparseSource;
using vt::failure_of;
using vt::SparseImage;
using Kind = Extent::Kind;

// Both constants are uint64_t, so products such as 2 * MiB + 4 * KiB + 7 are worked out in 64
// bits. The brace lists that mix MiB with size_t{...} need the two types to be the same one, or
// the element type of the list cannot be deduced.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// The low byte comes first: each shift brings the next byte down and the cast keeps only that
// byte, so le32(0x01020304) gives the bytes 04 03 02 01. The tests use it for the 4-byte pattern
// of a FILL chunk, mostly as le32(0), the pattern that becomes a zero extent.
std::string le32(uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

// Opens and reads the image whole; the Failure's message, "" for none.
std::string reading_failure(const std::vector<std::string> &paths)
{
    // Opening, reading and finish() all happen inside the one action, so the message comes back
    // the same whichever of them refuses the image. Tests that care about the moment of refusal
    // call open_source alone as well.
    return failure_of([&] {
        std::unique_ptr<Source> source = open_source(paths);
        Extent extent;
        std::string buffer(65536, '\0');
        while (source->next(&extent)) {
            while (source->read_data(buffer.data(), buffer.size()) != 0) {
            }
        }
        source->finish();
    });
}

// Puts together the position part that the sources' messages share, as in "standard input at
// offset 28: ...". The tests compare whole messages with it, so a change to the wording in the
// sources must be made here too.
std::string at(const std::string &name, uint64_t offset, const std::string &what)
{
    std::string text = name;
    text += " at offset ";
    text += std::to_string(offset);
    text += ": ";
    text += what;
    return text;
}

class ImageSourceTest : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        // The base class goes first because it sets up the sandbox, and it may mark the test as
        // skipped; a derived fixture has to look at IsSkipped() after calling this.
        vt::SandboxTest::SetUp();
        // A source that refuses its input stops reading its pipe; the
        // writer must then see EPIPE, not die.
        signal(SIGPIPE, SIG_IGN);
    }

    // `image` written to a file at /tmp/NAME.simg; its path.
    std::string put(const std::string &name, const std::string &bytes)
    {
        // The path depends on the name alone, so a second call with the same name in one test
        // refers to the same file. Loops rely on this to reuse "bad" or "good", and a test that
        // needs several files at once must give them different names.
        std::string path = "/tmp/" + name + ".simg";
        vt::write_file(path, bytes);
        return path;
    }

    std::vector<Kind> kinds(const vt::WholeImage &whole)
    {
        // Drops offsets and lengths so that the order of kinds can be compared with one expected
        // vector; tests check the offsets that matter one by one.
        std::vector<Kind> out;
        for (const Extent &e : whole.extents)
            out.push_back(e.kind);
        return out;
    }
};

// ---- raw images ----

TEST_F(ImageSourceTest, RawFileGivesItsBytesWithItsHolesAsZeros)
{
    for (const vt::RawFixture &fixture : vt::make_raw_fixtures()) {
        SCOPED_TRACE(fixture.name);
        // An ordinary read returns zeros for holes, so this string is the full image that the
        // source must reproduce, however it divides the file into extents.
        std::string raw = vt::read_file(fixture.path);
        std::unique_ptr<Source> source = open_source({fixture.path});
        EXPECT_EQ(source->description(), "raw image");
        EXPECT_EQ(source->size(), raw.size());
        EXPECT_EQ(source->input_size(), raw.size());
        vt::WholeImage whole = vt::read_whole(*source);
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both images.
        EXPECT_TRUE(whole.bytes == raw);
        // Holes count as input read: the total reaches the file's full size even though no data
        // are stored for them.
        EXPECT_EQ(source->input_read(), raw.size());
        for (const Extent &e : whole.extents)
            EXPECT_NE(e.kind, Kind::kDontCare);
    }
}

TEST_F(ImageSourceTest, RawFileHolesAreZeroExtentsWhereTheFileSystemHasThem)
{
    // /tmp is a tmpfs, which reports holes: the data are where they were
    // written, on the file system's pages.
    std::string path = "/tmp/holes.raw";
    // The file is laid out as 8 KiB of data, a hole up to 1 MiB, 4 KiB of data, and a hole up to 2
    // MiB. That makes four extents, beginning at 0, 8 KiB, 1 MiB and 1 MiB + 4 KiB.
    vt::write_file(path, vt::pattern(8 * KiB, 1));
    vt::write_range(path, MiB, vt::pattern(4 * KiB, 2));
    // Growing the file without writing to it makes the last hole, so the source also has to report
    // a zero extent that no data follow.
    ASSERT_EQ(truncate(path.c_str(), 2 * MiB), 0);
    std::unique_ptr<Source> source = open_source({path});
    vt::WholeImage whole = vt::read_whole(*source);
    // This must stop the test when it fails, since the checks below index extents 1 and 2.
    ASSERT_EQ(whole.extents.size(), 4u);
    EXPECT_EQ(kinds(whole),
              (std::vector<Kind>{Kind::kData, Kind::kZero, Kind::kData, Kind::kZero}));
    EXPECT_EQ(whole.extents[1].offset, 8 * KiB);
    EXPECT_EQ(whole.extents[2].offset, MiB);
    EXPECT_EQ(whole.extents[2].length, 4 * KiB);
    EXPECT_TRUE(whole.bytes == vt::read_file(path));
}

TEST_F(ImageSourceTest, RawFilesOfAnySize)
{
    // Sizes 3 and 4 lie on either side of the 4 bytes that tell a sparse image, so a file too
    // short to hold them must still open as a raw image.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{10000}}) {
        SCOPED_TRACE(size);
        std::string bytes = vt::pattern(size, 7);
        vt::write_file("/tmp/small.raw", bytes);
        std::unique_ptr<Source> source = open_source({"/tmp/small.raw"});
        EXPECT_EQ(source->size(), size);
        vt::WholeImage whole = vt::read_whole(*source);
        EXPECT_EQ(whole.bytes, bytes);
        // An empty file gives no extent at all, in keeping with the rule that no extent is empty.
        EXPECT_EQ(whole.extents.empty(), size == 0);
    }
}

TEST_F(ImageSourceTest, RawStreamFromStandardInputComesToItsEnd)
{
    // The stream's end falls inside an extent, at one's boundary, and
    // before the 4 bytes that tell a sparse image.
    for (size_t size : {size_t{0}, size_t{3}, size_t{5}, MiB, 2 * MiB + 4 * KiB + 7}) {
        SCOPED_TRACE(size);
        std::string bytes = vt::pattern(size, 8);
        // Declared before the source and so destroyed after it: standard input remains the pipe
        // for as long as the source can read from it.
        vt::PipedStandardInput in(bytes);
        std::unique_ptr<Source> source = open_source({"-"});
        EXPECT_EQ(source->description(), "raw image");
        EXPECT_EQ(source->size(), std::nullopt);
        EXPECT_EQ(source->input_size(), std::nullopt);
        // A buffer of 100 KiB + 1 does not divide 1 MiB evenly, so the last read of a full extent
        // has to stop short of the buffer's size instead of running on into the next extent.
        vt::WholeImage whole = vt::read_whole(*source, 100 * KiB + 1);
        EXPECT_TRUE(whole.bytes == bytes);
        // The size in MiB, rounded up. For 2 MiB + 4 KiB + 7 that is 3 extents; for exactly 1 MiB
        // it is 1, so a stream ending on a boundary is not followed by an empty extent; for 0 it
        // is 0.
        EXPECT_EQ(whole.extents.size(), (size + MiB - 1) / MiB);
        for (const Extent &e : whole.extents) {
            EXPECT_EQ(e.kind, Kind::kData);
            // A stream's length is unknown until it ends, so even the last extent announces a full
            // MiB and its data then stop early. With 5 bytes in the pipe, there is one extent of
            // length 1 MiB that yields 5 bytes. Callers must go by what read_data returns, not by
            // the length.
            EXPECT_EQ(e.length, MiB);
        }
        EXPECT_EQ(source->input_read(), size);
    }
}

TEST_F(ImageSourceTest, RawStreamsFromAFifoAndFromAFileOnStandardInput)
{
    std::string bytes = vt::pattern(3 * MiB + 5, 9);
    {
        // The inner block ends the FIFO's feeder before standard input is replaced below. Inside
        // it the source is destroyed first, then the feeder.
        vt::FedFifo fifo("/tmp/fifo", bytes);
        std::unique_ptr<Source> source = open_source({"/tmp/fifo"});
        EXPECT_EQ(source->size(), std::nullopt);
        EXPECT_TRUE(vt::read_whole(*source).bytes == bytes);
    }
    // Standard input is read from where it stands, even a file's.
    vt::write_file("/tmp/in.raw", bytes);
    int fd = open("/tmp/in.raw", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file offset belongs to the open file description, which dup2 shares, so standard input
    // will also stand at byte 1000.
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    // Keeps the real standard input under another descriptor, so that it can be put back at the
    // end of the test.
    int saved = dup(STDIN_FILENO);
    dup2(fd, STDIN_FILENO);
    // Only this descriptor goes away; standard input still refers to the open file.
    close(fd);
    std::unique_ptr<Source> source = open_source({"-"});
    EXPECT_EQ(source->size(), std::nullopt);
    // A regular file on standard input is read as a stream, so size() stays unknown, yet the input
    // left to read can be told: 3145733 - 1000 = 3144733 bytes.
    EXPECT_EQ(source->input_size(), bytes.size() - 1000);
    EXPECT_TRUE(vt::read_whole(*source).bytes == bytes.substr(1000));
    dup2(saved, STDIN_FILENO);
    close(saved);
}

TEST_F(ImageSourceTest, DataLeftUnreadArePassedOver)
{
    // A caller that stops reading an extent (a comparison that found a
    // difference) still gets the next one where it begins, and a sparse
    // image's CRC32 still counts the bytes it did not read.
    std::string raw = vt::pattern(2 * MiB + 10, 10);
    vt::write_file("/tmp/skip.raw", raw);
    // Three data extents come from this image: the RAW chunk of 3 blocks, the FILL of 2 and the
    // RAW of 1. The closing CRC32 chunk covers all 6 blocks, so it matches only when the bytes the
    // caller left unread are counted too.
    SparseImage sparse = SparseImage()
                             .raw(vt::pattern(3 * 4096, 11))
                             .fill("abcd", 2)
                             .raw(vt::pattern(4096, 12))
                             .crc32();
    std::string sparse_path = put("skip", sparse.bytes());
    struct Case {
        std::string path;
        std::string fed;
        std::string image;
    };
    // The same two images are each read once from a file and once from a pipe. A file could be
    // passed over by seeking, but in a pipe the unread bytes must be consumed before the next
    // extent can begin.
    for (const Case &c :
         {Case{"/tmp/skip.raw", "", raw}, Case{"-", raw, raw},
          Case{sparse_path, "", sparse.image()}, Case{"-", sparse.bytes(), sparse.image()}}) {
        SCOPED_TRACE(c.path);
        vt::PipedStandardInput in(c.fed);
        std::unique_ptr<Source> source = open_source({c.path});
        Extent extent;
        char some[100];
        size_t extents = 0;
        while (source->next(&extent)) {
            extents++;
            if (extent.kind != Kind::kData)
                continue;
            // Takes at most 100 bytes of the extent and leaves the rest, so the following next()
            // has to do the passing over.
            size_t n = source->read_data(some, sizeof(some));
            // Both sides are cut off at the image's end. The raw stream's third extent begins at 2
            // MiB, where just 10 bytes remain: substr returns those 10, and read_data must have
            // returned exactly 10 as well.
            EXPECT_EQ(std::string(some, n), c.image.substr(extent.offset, sizeof(some)));
        }
        source->finish();
        // From a pipe, the raw image of 2 MiB + 10 bytes makes 3 extents of up to 1 MiB, and the
        // sparse one makes 3 from its chunks. How a raw file is divided is not fixed here, so for
        // files one extent is enough.
        EXPECT_GE(extents, c.path == "-" ? 3u : 1u);
    }
}

TEST_F(ImageSourceTest, InputsThatCannotBeOpened)
{
    // The actions only open and never read, so each of these refusals must come from open_source
    // itself.
    EXPECT_EQ(failure_of([] { open_source({"/tmp/none"}); }),
              "cannot open /tmp/none: No such file or directory");
    EXPECT_EQ(failure_of([] { open_source({"/tmp"}); }), "/tmp is a folder");
    EXPECT_EQ(failure_of([] {
                  open_source({"-", "-"});
              }),
              "standard input is named more than once");
}

TEST_F(ImageSourceTest, ReadErrorsNameTheInput)
{
    VT_REQUIRE_LOOP_DEVICES();
    // An image on a disk that fails a read in its data: a raw image, and a
    // sparse one (a RAW chunk and a DONT_CARE, the header padded so that
    // the image fills the disk), whose walk through the chunks reads none
    // of its data.
    vt::FaultDisk &disk = sandbox.add_fault_disk("img", MiB);
    SparseImage sparse;
    // The sizes add up to the disk exactly: 4072 for the file header, 12 for the RAW chunk's
    // header, 255 * 4096 = 1044480 of data and 12 for the DONT_CARE header make 1048576 bytes. The
    // RAW data then run from byte 4084 to 1048564, with the failing position at 512 KiB well
    // inside them.
    sparse.file_header_size = 4072;
    sparse.raw(vt::pattern(255 * 4096, 13)).dont_care(1);
    // Guards the arithmetic above: if the writer's default header sizes changed, the image would
    // no longer fill the disk and the test must not go on.
    ASSERT_EQ(sparse.bytes().size(), MiB);
    for (const std::string &bytes : {vt::pattern(MiB, 14), sparse.bytes()}) {
        disk.set_contents(0, bytes);
        // The source is opened before a failure is armed, so opening succeeds and the error can
        // only appear while the data are read.
        std::unique_ptr<Source> source = open_source({disk.path()});
        SCOPED_TRACE(source->description());
        // The kernel tries a failed buffered read once more.
        disk.fail_next_read(512 * KiB);
        disk.fail_next_read(512 * KiB);
        std::string failure = failure_of([&] { vt::read_whole(*source); });
        EXPECT_EQ(failure, "cannot read " + disk.path() + ": Input/output error");
    }
}

// ---- Android sparse images from img2simg ----

TEST_F(ImageSourceTest, Img2simgImagesGiveTheRawImageBackByteForByte)
{
    for (const vt::RawFixture &fixture : vt::make_raw_fixtures()) {
        std::string raw = vt::read_file(fixture.path);
        // With no block size given, img2simg uses its own, which the trace shows as 4096. With
        // 1024 the same raw image is described by four times as many blocks and must still come
        // back unchanged.
        for (std::optional<uint32_t> block_size :
             {std::optional<uint32_t>(), std::optional(1024u)}) {
            SCOPED_TRACE(fixture.name + " " + std::to_string(block_size.value_or(4096)));
            std::string sparse = "/tmp/" + fixture.name + ".simg";
            vt::img2simg(fixture.path, sparse, block_size);
            std::unique_ptr<Source> source = open_source({sparse});
            EXPECT_EQ(source->description(), "Android sparse image");
            EXPECT_EQ(source->size(), raw.size());
            uint64_t file_size = vt::read_file(sparse).size();
            EXPECT_EQ(source->input_size(), file_size);
            // img2simg writes no CRC32: reading its images computes none.
            EXPECT_EQ(dynamic_cast<SparseSource &>(*source).computes_crc(),
                      std::vector<bool>{false});
            vt::WholeImage whole = vt::read_whole(*source);
            EXPECT_TRUE(whole.bytes == raw);
            // Headers and chunk headers count as input as well as data, so the total reaches the
            // size of the sparse file, not that of the image.
            EXPECT_EQ(source->input_read(), file_size);
            // Its zeros come as zeros, whether it writes them as FILL or
            // DONT_CARE chunks.
            std::vector<Kind> seen = kinds(whole);
            // The random fixture has no stretch of zeros to leave out, so all its extents may be
            // data. The other two have some, and at least one extent must be something other than
            // kData.
            if (fixture.name != "random") {
                EXPECT_NE(std::count(seen.begin(), seen.end(), Kind::kData), seen.size());
            }
        }
    }
}

TEST_F(ImageSourceTest, Img2simgImagesFromAPipe)
{
    for (const vt::RawFixture &fixture : vt::make_raw_fixtures()) {
        SCOPED_TRACE(fixture.name);
        std::string raw = vt::read_file(fixture.path);
        vt::img2simg(fixture.path, "/tmp/piped.simg");
        std::string sparse = vt::read_file("/tmp/piped.simg");
        vt::PipedStandardInput in(sparse);
        std::unique_ptr<Source> source = open_source({"-"});
        EXPECT_EQ(source->description(), "Android sparse image");
        // The size is known even from a pipe, because the header gives the number of blocks and
        // their size; what stays unknown is the length of the sparse input itself.
        EXPECT_EQ(source->size(), raw.size());
        EXPECT_EQ(source->input_size(), std::nullopt);
        vt::WholeImage whole = vt::read_whole(*source);
        EXPECT_TRUE(whole.bytes == raw);
        EXPECT_EQ(source->input_read(), sparse.size());
    }
}

// ---- Android sparse images from the tests' writer ----

struct GoodImage {
    // Shown by SCOPED_TRACE, to tell which image of the table failed.
    const char *name;
    // Builds the image when a test asks for it. The result serves two ends: bytes() is the sparse
    // file to read, image() the raw bytes expected from it.
    std::function<SparseImage()> make;
};

// The builders run after this function has returned, so those that use the local patterns capture
// them by value; a capture by reference would dangle.
std::vector<GoodImage> good_images()
{
    const std::string a = vt::pattern(3 * 4096, 20);
    const std::string b = vt::pattern(2 * 1024, 21);
    return {
        {"every kind of chunk",
         [=] {
             return SparseImage().raw(a).fill(le32(0), 2).fill("ab\xff\x01", 3).dont_care(2).raw(a);
         }},
        {"blocks of 1024",
         [=] { return SparseImage(1024).raw(b).fill("wxyz", 5).dont_care(1).raw(b); }},
        {"blocks of 4 bytes",
         [] { return SparseImage(4).raw("abcdefgh").fill("1234", 3).dont_care(1); }},
        {"longer headers",
         [=] {
             // Headers of 40 and 20 bytes instead of 28 and 12: a reader must step by the sizes
             // the file header states, or it takes the extra bytes for a chunk or for data. The
             // CRC32 chunk stands before the last FILL and so covers only what comes ahead of it.
             SparseImage image;
             image.file_header_size = 40;
             image.chunk_header_size = 20;
             return image.raw(a).fill("pqrs", 2).dont_care(1).crc32().fill(le32(0), 1);
         }},
        {"CRC32 chunks first, between and last",
         [=] { return SparseImage().crc32().raw(a).crc32().fill("klmn", 4).dont_care(3).crc32(); }},
        {"image_checksum",
         [=] {
             // The checksum is taken once all chunks are in place, since it covers the whole
             // image; a chunk added afterwards would make it wrong.
             SparseImage image = SparseImage().raw(a).fill("klmn", 4).dont_care(3).raw(a);
             image.image_checksum = image.image_crc();
             return image;
         }},
        {"chunks of no blocks",
         [=] {
             // Chunks of no blocks add nothing to the image, which is the pattern `a` alone. They
             // must not turn into extents either, as read_whole rejects an empty one.
             return SparseImage().raw("").fill("abcd", 0).raw(a).dont_care(0).fill(le32(0), 0);
         }},
        {"DONT_CARE at both ends",
         [=] { return SparseImage().dont_care(2).raw(a).dont_care(1).dont_care(4); }},
        {"DONT_CARE alone", [] { return SparseImage().dont_care(1000); }},
        {"no blocks at all", [] { return SparseImage(); }},
    };
}

TEST_F(ImageSourceTest, EveryChunkGivesTheImageItDescribes)
{
    for (const GoodImage &good : good_images()) {
        SCOPED_TRACE(good.name);
        SparseImage image = good.make();
        std::string path = put("good", image.bytes());
        // Reads of one byte carry a FILL's pattern on across calls.
        for (size_t buffer_size : {size_t{1}, size_t{4093}, size_t{MiB}}) {
            // At 4093 bytes, which is 4 * 1023 + 1, each further read within a FILL extent starts
            // one byte later in the 4-byte pattern, so the phase must be kept between calls. A
            // buffer of 1 MiB instead holds more than a whole extent.
            SCOPED_TRACE(buffer_size);
            std::unique_ptr<Source> source = open_source({path});
            EXPECT_EQ(source->size(), image.image().size());
            EXPECT_EQ(vt::read_whole(*source, buffer_size).bytes, image.image());
        }
        vt::PipedStandardInput in(image.bytes());
        std::unique_ptr<Source> source = open_source({"-"});
        EXPECT_EQ(vt::read_whole(*source).bytes, image.image());
        // simg2img reads the writer's images as the source does.
        vt::simg2img({path}, "/tmp/good.raw");
        // The expected bytes come from the tests' own writer, so a misreading of the format shared
        // by writer and source would go unnoticed. The outside tool's output settles that both
        // agree with it.
        std::string peer = vt::read_file("/tmp/good.raw");
        EXPECT_EQ(peer, image.image());
    }
}

TEST_F(ImageSourceTest, ChunkKindsBecomeExtentKinds)
{
    // In blocks, the chunks below lie at 0-2 (RAW), 2-5 (FILL of 0), 5-6 (FILL of a pattern), 6-8
    // and 8-9 (DONT_CARE) and 9-11 (RAW). The two DONT_CARE chunks join into one extent from block
    // 6, 3 blocks long, so six chunks make five extents.
    const std::string a = vt::pattern(2 * 4096, 22);
    SparseImage image =
        SparseImage().raw(a).fill(le32(0), 3).fill("abcd", 1).dont_care(2).dont_care(1).raw(a);
    std::unique_ptr<Source> source = open_source({put("kinds", image.bytes())});
    vt::WholeImage whole = vt::read_whole(*source);
    // A FILL of 0 is zeros the image defines; of another pattern, data;
    // DONT_CARE chunks side by side are one stretch left open.
    EXPECT_EQ(kinds(whole), (std::vector<Kind>{Kind::kData, Kind::kZero, Kind::kData,
                                               Kind::kDontCare, Kind::kData}));
    EXPECT_EQ(whole.extents[1].length, 3 * 4096u);
    EXPECT_EQ(whole.extents[3].offset, 6 * 4096u);
    EXPECT_EQ(whole.extents[3].length, 3 * 4096u);
}

TEST_F(ImageSourceTest, CrcIsComputedWhereTheImageAsksForIt)
{
    const std::string a = vt::pattern(4096, 23);
    SparseImage plain = SparseImage().raw(a).fill("abcd", 2);
    SparseImage chunk = SparseImage().raw(a).fill("abcd", 2).crc32();
    // A copy of the image with no CRC32 chunk, so the checksum in the file header is all that asks
    // for the computation.
    SparseImage checksum = plain;
    checksum.image_checksum = checksum.image_crc();
    // Opens the image and reads nothing: for a file, the chunks are walked at opening, so the
    // answer is already settled then. The cast to a reference throws if the source is not a sparse
    // one, which fails the test.
    auto computes = [&](const SparseImage &image) {
        std::unique_ptr<Source> source = open_source({put("crc", image.bytes())});
        return dynamic_cast<SparseSource &>(*source).computes_crc();
    };
    EXPECT_EQ(computes(plain), std::vector<bool>{false});
    EXPECT_EQ(computes(chunk), std::vector<bool>{true});
    EXPECT_EQ(computes(checksum), std::vector<bool>{true});
    // A stream's CRC32 chunk may come after its data are gone.
    vt::PipedStandardInput in(plain.bytes());
    std::unique_ptr<Source> source = open_source({"-"});
    EXPECT_EQ(dynamic_cast<SparseSource &>(*source).computes_crc(), std::vector<bool>{true});
}

TEST_F(ImageSourceTest, LongFillAndDontCareRunsAreCountedInTheCrcWithoutBeingRead)
{
    // 256 MiB of a pattern and 256 MiB left open, checked against a CRC32
    // computed here the slow way, over every byte.
    const uint32_t blocks = 65536;
    std::string buffer(MiB, '\0');
    // The buffer's size is a multiple of 4, so feeding it again and again continues the pattern
    // without a break, just as one long FILL does.
    for (size_t i = 0; i < buffer.size(); i++)
        buffer[i] = "wxyz"[i % 4];
    uLong crc = 0;
    for (uint32_t i = 0; i < blocks * 4096u / MiB; i++)
        crc = crc32_z(crc, reinterpret_cast<const Bytef *>(buffer.data()), buffer.size());
    // The open blocks count as zeros in the CRC32. The running value is carried on from the
    // pattern, because the checksum covers both stretches in order.
    buffer.assign(MiB, '\0');
    for (uint32_t i = 0; i < blocks * 4096u / MiB; i++)
        crc = crc32_z(crc, reinterpret_cast<const Bytef *>(buffer.data()), buffer.size());
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        // Flipping the lowest bit is enough to make a value that cannot match.
        uint32_t value = static_cast<uint32_t>(crc) ^ (right ? 0 : 1);
        SparseImage image = SparseImage().fill("wxyz", blocks).dont_care(blocks).crc32(value);
        // The header's checksum gets the same value as the chunk. When both are wrong, the
        // complaint expected below is the chunk's, as the chunk is reached before the image is
        // complete.
        image.image_checksum = value;
        std::string path = put("long", image.bytes());
        std::string failure = failure_of([&] {
            std::unique_ptr<Source> source = open_source({path});
            Extent extent;
            // Walks the extents without asking for any data, so the source has to account for all
            // 512 MiB in the checksum by itself.
            while (source->next(&extent)) {
            }
            source->finish();
        });
        // chunk_offset(2) is where the third chunk, the CRC32 one, begins; its value follows the
        // 12 bytes of chunk header, and that is the position the message gives.
        EXPECT_EQ(failure, right ? ""
                                 : at(
                                       path, image.chunk_offset(2) + 12,
                                       "a CRC32 chunk says " +
                                           [&] {
                                               char text[16];
                                               std::snprintf(text, sizeof(text), "0x%08x", value);
                                               return std::string(text);
                                           }() +
                                           ", where the data so far have " +
                                           [&] {
                                               char text[16];
                                               std::snprintf(text, sizeof(text), "0x%08x",
                                                             static_cast<uint32_t>(crc));
                                               return std::string(text);
                                           }()));
    }
}

// ---- malformed Android sparse images ----

struct Malformed {
    // Names the case in the trace of a failing test.
    const char *name;
    // Builds the damaged input when called, either through the writer or by cutting finished bytes
    // short.
    std::function<std::string()> bytes;
    // Where the message says the fault is, and what it says.
    uint64_t offset;
    // The message after the offset, compared word for word; the input's name goes in front of it,
    // as each case is read under more than one.
    std::string what;
    // Whether a file is refused at open_source, before any extent.
    bool at_open = true;
};

// Eight digits with leading zeros, the way the sources' messages print a CRC32; with "0x" and the
// closing zero byte that takes 11 of the 16 characters.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

std::vector<Malformed> malformed_images()
{
    const std::string a = vt::pattern(2 * 4096, 30);
    // The image is taken by value, so each change applies to a copy and `two` remains well formed
    // for the cases after it.
    auto with = [](const std::function<void(SparseImage &)> &change, SparseImage image) {
        change(image);
        return image.bytes();
    };
    // The base of most cases: 2 chunks and 4 blocks, in 28 + (12 + 8192) + (12 + 4) = 8248 bytes.
    // The FILL chunk begins at 8232.
    SparseImage two = SparseImage().raw(a).fill("abcd", 2);
    // The chunk after a RAW chunk of 2 blocks and its header.
    const uint64_t second = 28 + 12 + 2 * 4096;
    std::string whole = two.bytes();
    SparseImage with_crc = SparseImage().raw(a).fill("abcd", 2);
    // The right CRC32 of these 4 blocks. The last two cases put a value beside it that differs,
    // and need the right one for the second half of their message.
    uint32_t crc = with_crc.image_crc();
    // Offsets below 28 point at a field of the file header, such as 12 for blk_sz or 16 for
    // total_blks. Within a chunk header, + 4 is its number of blocks and + 8 its total_sz. Where
    // input was cut short, the offset is the place where it ends.
    return {
        {"major version 2", [=] { return with([](SparseImage &i) { i.major = 2; }, two); }, 4,
         "major version 2, where only 1 is known"},
        {"minor version 1", [=] { return with([](SparseImage &i) { i.minor = 1; }, two); }, 6,
         "minor version 1, where only 0 is known"},
        {"file_hdr_sz below 28",
         [=] { return with([](SparseImage &i) { i.file_header_size = 24; }, two); }, 8,
         "file_hdr_sz 24 is smaller than the header's 28 bytes"},
        {"chunk_hdr_sz below 12",
         [=] { return with([](SparseImage &i) { i.chunk_header_size = 8; }, two); }, 10,
         "chunk_hdr_sz 8 is smaller than a chunk header's 12 bytes"},
        {"blk_sz 0", [=] { return with([](SparseImage &i) { i.block_size = 0; }, SparseImage()); },
         12, "blk_sz 0 is not a positive multiple of 4"},
        {"blk_sz no multiple of 4",
         [=] { return with([](SparseImage &i) { i.block_size = 4094; }, SparseImage()); }, 12,
         "blk_sz 4094 is not a positive multiple of 4"},
        // A FILL chunk of this many blocks once reached the CRC's combining
        // as a negative length, which never returned.
        {"total_blks x blk_sz past 2^63",
         [=] {
             // 2147487744 is 2^31 + 4096, and times 2^32 - 1 it comes to slightly more than 2^63.
             // The product still fits an unsigned 64-bit number, so the limit has to be tested for
             // and does not show up as a wraparound.
             SparseImage i;
             i.block_size = 0x80001000;
             return i.chunk(0xcac2, 0xffffffff, 16, "abcd").bytes();
         },
         16, "total_blks 4294967295 of blk_sz 2147487744 make more than 2^63 bytes"},
        {"the file header cut short", [=] { return whole.substr(0, 20); }, 20,
         "the input ends inside the file header"},
        {"a longer file header cut short",
         [=] {
             // The 60 bytes hold all 28 known bytes of the header, but not the 100 it claims to
             // have, so the header's own size decides whether it is complete.
             return with([](SparseImage &i) { i.file_header_size = 100; }, SparseImage())
                 .substr(0, 60);
         },
         60, "the input ends inside the file header"},
        {"unknown chunk type",
         [=] { return SparseImage().raw(a).chunk(0xcac5, 1, 12, "").bytes(); }, second,
         "unknown chunk type 0xcac5"},
        {"RAW total_sz short of its data",
         [=] { return SparseImage().chunk(0xcac1, 2, 12 + 4096, a).bytes(); }, 28 + 8,
         "total_sz 4108 of a RAW chunk of 2 blocks, which takes 8204"},
        {"FILL total_sz", [=] { return SparseImage().chunk(0xcac2, 2, 12, "abcd").bytes(); },
         28 + 8, "total_sz 12 of a FILL chunk of 2 blocks, which takes 16"},
        {"DONT_CARE total_sz", [=] { return SparseImage().chunk(0xcac3, 2, 16, "").bytes(); },
         28 + 8, "total_sz 16 of a DONT_CARE chunk of 2 blocks, which takes 12"},
        {"CRC32 total_sz", [=] { return SparseImage().chunk(0xcac4, 0, 12, "").bytes(); }, 28 + 8,
         "total_sz 12 of a CRC32 chunk of 0 blocks, which takes 16"},
        {"CRC32 chunk of blocks",
         [=] { return SparseImage().raw(a).chunk(0xcac4, 1, 16, "abcd").bytes(); }, second + 4,
         "a CRC32 chunk of 1 blocks, where it has none"},
        {"total_sz of a longer chunk header",
         [=] {
             // With chunk headers of 16 bytes, a DONT_CARE chunk takes 16 and the usual 12 is
             // wrong: the expected total_sz must be built from the file header's chunk_hdr_sz.
             SparseImage i;
             i.chunk_header_size = 16;
             return i.chunk(0xcac3, 1, 12, "").bytes();
         },
         28 + 8, "total_sz 12 of a DONT_CARE chunk of 1 blocks, which takes 16"},
        {"a chunk past total_blks",
         [=] { return with([](SparseImage &i) { i.total_blocks = 3; }, two); }, second + 4,
         "a chunk of 2 blocks from block 2 goes past total_blks 3"},
        {"chunks that end before total_blks",
         [=] { return with([](SparseImage &i) { i.total_blocks = 5; }, two); }, whole.size(),
         "the chunks end at block 4 of total_blks 5: the image is cut short"},
        {"more chunks than total_chunks",
         [=] {
             return with(
                 [](SparseImage &i) {
                     // Both counts are lowered together: the first chunk then completes the chunks
                     // and the blocks, and only the bytes left over from 8232 on remain to be
                     // refused.
                     i.total_chunks = 1;
                     i.total_blocks = 2;
                 },
                 two);
         },
         second, "bytes follow the last of total_chunks 1 chunks"},
        {"input that ends before a chunk",
         [=] { return with([](SparseImage &i) { i.total_chunks = 3; }, two); }, whole.size(),
         "the input ends after 2 of total_chunks 3 chunks"},
        {"input that ends inside a chunk header", [=] { return whole.substr(0, second + 5); },
         second + 5, "the input ends inside a chunk header"},
        {"input that ends inside RAW data", [=] { return whole.substr(0, 28 + 12 + 5000); },
         28 + 12 + 5000, "the input ends inside a RAW chunk"},
        {"input that ends inside a FILL pattern", [=] { return whole.substr(0, second + 14); },
         second + 14, "the input ends inside a FILL chunk"},
        {"input that ends inside a CRC32 chunk",
         [=] { return SparseImage().raw(a).crc32().bytes().substr(0, second + 13); }, second + 13,
         "the input ends inside a CRC32 chunk"},
        {"a CRC32 chunk that does not match",
         [=] { return SparseImage().raw(a).fill("abcd", 2).crc32(crc ^ 4).bytes(); },
         second + 16 + 12,
         "a CRC32 chunk says " + hex(crc ^ 4) + ", where the data so far have " + hex(crc), false},
        {"an image_checksum that does not match",
         [=] {
             // All chunks of this image are in order and only the header's value is wrong, so the
             // mismatch can be known only at the end, yet the offset points back to the field at
             // 24.
             SparseImage i = with_crc;
             i.image_checksum = crc + 1;
             return i.bytes();
         },
         24, "image_checksum " + hex(crc + 1) + " is not the image's CRC32 " + hex(crc), false},
    };
}

TEST_F(ImageSourceTest, MalformedImagesAreRefusedWithWhereTheFaultLies)
{
    for (const Malformed &bad : malformed_images()) {
        SCOPED_TRACE(bad.name);
        std::string bytes = bad.bytes();
        std::string path = put("bad", bytes);
        // The full path: opened, read and finished. The next check opens the same file only, which
        // tells whether the refusal came before any extent was handed out.
        EXPECT_EQ(reading_failure({path}), at(path, bad.offset, bad.what));
        // A file is checked whole before anything is handed out, but for
        // its data's CRC32.
        std::string at_open = failure_of([&] { open_source({path}); });
        EXPECT_EQ(at_open, bad.at_open ? at(path, bad.offset, bad.what) : "");
        vt::PipedStandardInput in(bytes);
        // A pipe cannot be checked ahead, so the refusal may come in the middle of reading, but
        // offset and wording must be those of the file under another name.
        EXPECT_EQ(reading_failure({"-"}), at("standard input", bad.offset, bad.what));
    }
}

// A download is read as it came whole: a piece of Debian's client that
// lacks the DONT_CARE its header counts last is read with the blocks left
// as that DONT_CARE, and an image cut short anywhere else is refused as a
// file is, with the same words.
TEST_F(ImageSourceTest, ADownloadMayLackItsLastDontCareAndNothingElse)
{
    const std::string a = vt::pattern(2 * 4096, 31);
    // Reads a file the way a download is read, through open_received, and returns the message of
    // whichever step fails. read_whole also checks the rules of extents along the way.
    auto received = [&](const std::string &path) {
        return failure_of([&] {
            std::unique_ptr<Source> source = open_received(FdInput::open(path));
            vt::read_whole(*source);
            source->finish();
        });
    };
    // Allowing for a missing last chunk must not loosen anything else. One case here, the input
    // that ends before a chunk, lacks exactly one chunk but has all its blocks covered, and so is
    // still refused.
    for (const Malformed &bad : malformed_images()) {
        SCOPED_TRACE(bad.name);
        std::string path = put("bad", bad.bytes());
        EXPECT_EQ(received(path), at(path, bad.offset, bad.what));
    }

    struct Case {
        const char *name;
        SparseImage image;
        unsigned chunks;      // those it holds
        std::string refusal;  // "" where it is read
    };
    // Holds blocks 0-2 of 7 and 1 of 2 chunks, which leaves 5 blocks for the missing DONT_CARE.
    SparseImage first = SparseImage().raw(a);
    first.total_blocks = 7;
    first.total_chunks = 2;
    // Open blocks 0-2 and data in 2-4: 2 of 3 chunks, with the last 3 blocks left over.
    SparseImage middle = SparseImage().dont_care(2).raw(a);
    middle.total_blocks = 7;
    middle.total_chunks = 3;
    SparseImage checked = middle;
    // Computed over the full 7 blocks, with the missing DONT_CARE written out, so the source has
    // to count the 3 absent blocks as zeros to arrive at the same value.
    checked.image_checksum = SparseImage().dont_care(2).raw(a).dont_care(3).image_crc();
    SparseImage two_short = SparseImage().raw(a);
    two_short.total_blocks = 7;
    two_short.total_chunks = 3;
    // total_blocks is left as the writer counts it, 2, so the missing chunk would have no blocks
    // to stand for and the exception does not apply.
    SparseImage covered = SparseImage().raw(a);
    covered.total_chunks = 2;
    // A piece holds what it was cut for: the client never sends one of no
    // chunks.
    SparseImage header_alone;
    header_alone.total_blocks = 7;
    header_alone.total_chunks = 1;
    const std::vector<Case> cases = {
        {"the client's first piece", first, 1, ""},
        {"a piece after it", middle, 2, ""},
        {"a piece whose image_checksum counts what is left out as zeros", checked, 2, ""},
        {"two chunks short", two_short, 1, "the input ends after 1 of total_chunks 3 chunks"},
        {"one short with every block covered", covered, 1,
         "the input ends after 1 of total_chunks 2 chunks"},
        {"a header alone", header_alone, 0, "the input ends after 0 of total_chunks 1 chunks"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.image.bytes();
        const std::string path = put("piece", bytes);
        EXPECT_EQ(received(path), c.refusal.empty() ? "" : at(path, bytes.size(), c.refusal));
        if (c.refusal.empty()) {
            // Opened a second time because received() hands back only a message, while the bytes
            // and extents are needed here.
            std::unique_ptr<Source> source = open_received(FdInput::open(path));
            const vt::WholeImage image = vt::read_whole(*source);
            std::string expected = c.image.image();
            // The image must have its full 7 blocks, 28672 bytes, with the part that was never
            // sent read as zeros.
            expected.resize(7 * 4096, '\0');
            EXPECT_EQ(image.bytes, expected);
            // The missing part has to be reported as left open, not as zeros the image defines,
            // and it must reach the image's end: for the first piece that is blocks 2 to 7.
            EXPECT_EQ(image.extents.back().kind, Kind::kDontCare);
            EXPECT_EQ(image.extents.back().offset + image.extents.back().length, 7 * 4096u);
        }
        // Nowhere else is such an image whole: a file cut at a chunk's end
        // is no less cut.
        EXPECT_EQ(reading_failure({path}),
                  at(path, bytes.size(),
                     "the input ends after " + std::to_string(c.chunks) + " of total_chunks " +
                         std::to_string(*c.image.total_chunks) + " chunks"));
        // The piece cut inside its last chunk is refused as a download too.
        if (c.chunks == 0)
            continue;
        // The last chunk of each remaining case is a RAW one with 8192 bytes of data, so taking
        // off 100 bytes always ends the input inside it. A chunk that has begun is never excused.
        const std::string cut = put("cut", bytes.substr(0, bytes.size() - 100));
        EXPECT_EQ(received(cut), at(cut, bytes.size() - 100, "the input ends inside a RAW chunk"));
    }
}

TEST_F(ImageSourceTest, Img2simgImagesCutShortAreRefused)
{
    std::vector<vt::RawFixture> fixtures = vt::make_raw_fixtures();
    vt::img2simg(fixtures[0].path, "/tmp/whole.simg");
    std::string whole = vt::read_file("/tmp/whole.simg");
    // One byte short of the end, halfway through, and 40 bytes, which is the file header and the
    // first chunk header with nothing after them.
    for (size_t cut : {whole.size() - 1, whole.size() / 2, size_t{40}}) {
        SCOPED_TRACE(cut);
        std::string path = put("cut", whole.substr(0, cut));
        std::string failure = reading_failure({path});
        // rfind with position 0 matches at the start only, so this tests a prefix. The end of the
        // message names the kind of chunk that was cut, which depends on what img2simg wrote.
        EXPECT_EQ(failure.rfind(
                      path + " at offset " + std::to_string(cut) + ": the input ends inside ", 0),
                  0u)
            << failure;
    }
}

// ---- the pieces of one image ----

class SparsePiecesTest : public ImageSourceTest {
protected:
    // An image of 11 blocks in three pieces, as fastboot splits it: each
    // piece its part, DONT_CARE around it.
    void SetUp() override
    {
        ImageSourceTest::SetUp();
        // When the base fixture has skipped the test, there is no point in building images for it.
        if (IsSkipped())
            return;
        // In blocks: `a` at 0-3, zeros at 3-5, `b` at 5-7, the "efgh" pattern at 7-8, open at 8-10
        // and `c` at 10-11. Each piece below spans the same 11 blocks: the first holds 0-5, the
        // second 5-8 and the third 10-11, which leaves 8-10 open in all of them.
        whole = SparseImage().raw(a).fill(le32(0), 2).raw(b).fill("efgh", 1).dont_care(2).raw(c);
        pieces = {SparseImage().raw(a).fill(le32(0), 2).dont_care(6),
                  SparseImage().dont_care(5).raw(b).fill("efgh", 1).crc32().dont_care(3),
                  SparseImage().crc32().dont_care(10).raw(c).crc32()};
    }

    std::vector<std::string> put_pieces(const std::vector<SparseImage> &images)
    {
        std::vector<std::string> paths;
        // The index in the name keeps the files apart, and paths[i] stays the file of images[i],
        // which the expected messages depend on.
        for (size_t i = 0; i < images.size(); i++)
            paths.push_back(put("piece" + std::to_string(i), images[i].bytes()));
        return paths;
    }

    // The patterns are members with initializers, so they exist before SetUp builds the images
    // from them; their lengths are whole blocks of 4096 bytes.
    const std::string a = vt::pattern(3 * 4096, 40);
    const std::string b = vt::pattern(2 * 4096, 41);
    const std::string c = vt::pattern(1 * 4096, 42);
    SparseImage whole;
    std::vector<SparseImage> pieces;
};

TEST_F(SparsePiecesTest, PiecesMergeIntoTheImage)
{
    std::vector<std::string> paths = put_pieces(pieces);
    std::unique_ptr<Source> source = open_source(paths);
    EXPECT_EQ(source->description(), "Android sparse image in 3 pieces");
    EXPECT_EQ(source->size(), 11 * 4096u);
    uint64_t files = 0;
    for (const std::string &path : paths)
        files += vt::read_file(path).size();
    // For several files, both the input's size and the amount read are totals over all pieces,
    // including chunk headers and DONT_CARE chunks that add nothing to the result.
    EXPECT_EQ(source->input_size(), files);
    vt::WholeImage merged = vt::read_whole(*source);
    EXPECT_EQ(merged.bytes, whole.image());
    EXPECT_EQ(source->input_read(), files);
    // A stretch one piece leaves open gives way to another piece's data. kDontCare remains only
    // for blocks 8-10, which no piece fills.
    EXPECT_EQ(kinds(merged), (std::vector<Kind>{Kind::kData, Kind::kZero, Kind::kData, Kind::kData,
                                                Kind::kDontCare, Kind::kData}));
    // simg2img joins them the same.
    vt::simg2img(paths, "/tmp/joined.raw");
    EXPECT_EQ(vt::read_file("/tmp/joined.raw"), whole.image());
}

TEST_F(SparsePiecesTest, APieceFromAPipe)
{
    std::vector<std::string> paths = put_pieces(pieces);
    vt::PipedStandardInput in(pieces[1].bytes());
    // The pipe carries the same bytes as the file it replaces, in the same place in the order. One
    // input of unknown length makes the total input size unknown.
    paths[1] = "-";
    std::unique_ptr<Source> source = open_source(paths);
    EXPECT_EQ(source->input_size(), std::nullopt);
    EXPECT_EQ(vt::read_whole(*source).bytes, whole.image());
}

TEST_F(SparsePiecesTest, APieceAlone)
{
    // Each piece is an image of its own, with the others' parts left open.
    std::unique_ptr<Source> source = open_source({put_pieces(pieces)[1]});
    std::string expected = whole.image();
    for (size_t i = 0; i < expected.size(); i++) {
        // The second piece holds blocks 5 to 8, bytes 20480 to 32768; outside them it reads as
        // zeros.
        if (i < 5 * 4096 || i >= 8 * 4096)
            expected[i] = '\0';
    }
    EXPECT_EQ(vt::read_whole(*source).bytes, expected);
}

TEST_F(SparsePiecesTest, PiecesThatDoNotMakeOneImageAreRefused)
{
    struct Case {
        const char *name;
        // Edits a copy of the good pieces, so a case describes only what differs from them.
        std::function<void(std::vector<SparseImage> &)> change;
        // The piece the message names, where, and what it says.
        size_t piece;
        uint64_t offset;
        // A function of the paths, as the messages name another piece's file and the files are
        // written only after the change.
        std::function<std::string(const std::vector<std::string> &)> what;
    };
    std::vector<Case> cases = {
        {"data that overlap",
         [&](auto &p) {
             // Puts data at blocks 4-6, while the first piece's zero FILL covers 3-5. They meet at
             // block 4, byte 16384, so zeros that an image defines count as its data here. The
             // offset 28 + 12 is the RAW chunk, after the DONT_CARE's header.
             p[1] = SparseImage().dont_care(4).raw(vt::pattern(2 * 4096, 43)).dont_care(5);
         },
         1, 28 + 12,
         [](const auto &paths) {
             return "its data at image offset 16384 overlap those of " + paths[0];
         }},
        {"a zero FILL over data",
         [&](auto &p) { p[2] = SparseImage().dont_care(6).fill(le32(0), 1).dont_care(4); }, 2,
         28 + 12,
         [](const auto &paths) {
             return "its data at image offset 24576 overlap those of " + paths[1];
         }},
        {"data at the same offset",
         [&](auto &p) { p[1] = SparseImage().raw(vt::pattern(4096, 44)).dont_care(10); }, 1, 28,
         [](const auto &paths) {
             return "its data at image offset 0 overlap those of " + paths[0];
         }},
        {"data after a later piece's",
         [&](auto &p) {
             // The added block lies at 3 + 2 + 3 = 8, byte 32768, just where the second piece's
             // data end. Nothing overlaps, but the data of an earlier piece may not follow those
             // of a later one. Its chunk begins after the headers and data of the three before it.
             p[0] = SparseImage()
                        .raw(a)
                        .fill(le32(0), 2)
                        .dont_care(3)
                        .raw(vt::pattern(4096, 45))
                        .dont_care(2);
         },
         0, 28 + 12 + 3 * 4096 + 16 + 12,
         [](const auto &paths) {
             return "its data at image offset 32768 come after those of the later piece " +
                    paths[1] + ": pieces out of order";
         }},
        {"pieces out of order", [&](auto &p) { std::swap(p[0], p[1]); }, 0, 28 + 12,
         [](const auto &paths) {
             return "its data at image offset 20480 come after those of the later piece " +
                    paths[1] + ": pieces out of order";
         }},
        {"another blk_sz",
         [&](auto &p) { p[2] = SparseImage(1024).dont_care(44).raw(vt::pattern(4096, 46)); }, 2, 12,
         [](const auto &) {
             return std::string("blk_sz 1024 differs from the first piece's 4096");
         }},
        {"another total_blks", [&](auto &p) { p[2].dont_care(1); }, 2, 16,
         [](const auto &) {
             return std::string("total_blks 12 differs from the first piece's 11");
         }},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(bad.name);
        // A fresh copy for each case, so that changes do not add up.
        std::vector<SparseImage> changed = pieces;
        bad.change(changed);
        std::vector<std::string> paths = put_pieces(changed);
        std::string expected = at(paths[bad.piece], bad.offset, bad.what(paths));
        // Files are checked whole, before anything is handed out.
        EXPECT_EQ(failure_of([&] { open_source(paths); }), expected);
        EXPECT_EQ(reading_failure(paths), expected);
    }
}

TEST_F(SparsePiecesTest, OnlySparseImagesComeInPieces)
{
    std::vector<std::string> paths = put_pieces(pieces);
    vt::write_file("/tmp/raw.img", vt::pattern(11 * 4096, 47));
    // The raw file has the right size for the image and is still refused by its first bytes,
    // whether it stands first or after other pieces.
    for (size_t i : {size_t{0}, size_t{2}}) {
        std::vector<std::string> with_raw = paths;
        with_raw[i] = "/tmp/raw.img";
        EXPECT_EQ(failure_of([&] { open_source(with_raw); }),
                  at("/tmp/raw.img", 0,
                     "no Android sparse image, where several files are the pieces of one"));
    }
}

TEST_F(SparsePiecesTest, AnOverlapInAPipedPieceIsFoundAsItComes)
{
    std::vector<SparseImage> changed = pieces;
    // The overlap at block 4 again, now in a piece that can only be examined while it is being
    // read. The expected message gives the same offsets as for a file, so positions are counted in
    // the piece's own input.
    changed[1] = SparseImage().dont_care(4).raw(vt::pattern(2 * 4096, 48)).dont_care(5);
    std::vector<std::string> paths = put_pieces(changed);
    vt::PipedStandardInput in(changed[1].bytes());
    paths[1] = "-";
    EXPECT_EQ(reading_failure(paths),
              at("standard input", 28 + 12,
                 "its data at image offset 16384 overlap those of " + paths[0]));
}

}  // namespace
