// SPDX-License-Identifier: Apache-2.0
// Compressed images as the commands see them: gzip, xz, zstd and bzip2 of
// raw images and of img2simg's, made by the compressors' own programs and
// read back through a Source byte for byte, from files and from pipes;
// pieces of a sparse image each compressed or not; streams that hold
// little or nothing; gzip's members one after another, and what may
// follow the last; streams cut off or corrupt, and a file under one that
// cannot be read, each with its message.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compressed_file.h"
#include "image_files.h"
#include "images/source.h"
#include "images/sparse_source.h"
#include "pattern.h"
#include "program.h"
#include "sandbox.h"
#include "sparse_image.h"

namespace {

using varnel::tool::Extent;
using varnel::tool::open_source;
using varnel::tool::Source;
using varnel::tool::SparseSource;
using vt::failure_of;
using vt::SparseImage;
using Kind = Extent::Kind;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Reads the whole file to count its bytes. The tests use it on files as they lie on disk,
// compressed or plain, to check input_size() and input_read(), which count input bytes and not
// what the stream holds.
uint64_t file_size(const std::string &path) { return vt::read_file(path).size(); }

// The first bytes a compressed stream's message names it by.
std::string decompressing(const std::string &name, const char *format)
{
    // The text stops just before a number. Callers look for it at the very start of a failure with
    // rfind(text, 0) == 0, and one test then parses the number that follows with std::stoull.
    std::string text = "cannot decompress ";
    text += name;
    text += " (";
    text += format;
    text += ") past byte ";
    return text;
}

// The bytes the source handed out until it failed, and its failure ("" for
// none).
struct Partial {
    // Kept even when a failure follows: read_until_failure() appends each buffer as it comes, so
    // this is the output up to the last read_data() that succeeded.
    std::string bytes;
    std::string failure;
};
// Runs a source through its whole life inside failure_of(), so a failure in open_source(), next(),
// read_data() or finish() lands in the same field. A stream refused while it is being opened
// leaves bytes empty.
Partial read_until_failure(const std::vector<std::string> &paths)
{
    Partial partial;
    partial.failure = failure_of([&] {
        std::unique_ptr<Source> source = open_source(paths);
        Extent extent;
        std::string buffer(64 * KiB, '\0');
        while (source->next(&extent)) {
            // read_data() is called until it gives 0, which ends this extent; only then is next()
            // asked for another. Just the n bytes it returned are appended, as the rest of the
            // buffer may be left from an earlier read.
            while (size_t n = source->read_data(buffer.data(), buffer.size()))
                partial.bytes.append(buffer.data(), n);
        }
        // Reached when next() has no more extents. It stays inside the lambda so that an error
        // told only at the end still counts as the source's failure.
        source->finish();
    });
    return partial;
}

class CompressedSourceTest : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        // The base class sets up first, so the signal setting below is in force when the test body
        // starts. A signal's disposition belongs to the whole process, so it covers a pipe's
        // writer on another thread too.
        vt::SandboxTest::SetUp();
        // A source that fails stops reading its pipe; the writer must then
        // see EPIPE, not die.
        signal(SIGPIPE, SIG_IGN);
    }

    // The raw fixtures with data and zeros (the random one, larger, adds
    // only time).
    std::vector<vt::RawFixture> raw_fixtures()
    {
        // What is left must not be empty: two of the tests take element 0 without a check.
        std::vector<vt::RawFixture> fixtures = vt::make_raw_fixtures();
        std::erase_if(fixtures, [](const vt::RawFixture &f) { return f.name == "random"; });
        return fixtures;
    }
};

// ---- what they hold ----

TEST_F(CompressedSourceTest, EachCompressionOfARawImageIsReadAsAStreamOfItsBytes)
{
    for (const vt::RawFixture &fixture : raw_fixtures()) {
        const std::string raw = vt::read_file(fixture.path);
        for (const vt::Compressor &compressor : vt::compressors()) {
            SCOPED_TRACE(fixture.name + " " + compressor.name);
            // The compressed copy is a file of its own beside the fixture, whose bytes were read
            // into raw beforehand. The expected output thus comes from the uncompressed file and
            // not from any decompressor.
            const std::string path = vt::compress(compressor, fixture.path);
            const uint64_t compressed = file_size(path);
            std::unique_ptr<Source> source = open_source({path});
            EXPECT_EQ(source->description(), "raw image");
            // Only xz's index and zstd's frame headers tell the size of
            // what they hold.
            EXPECT_EQ(source->size(),
                      compressor.states_size ? std::optional<uint64_t>(raw.size()) : std::nullopt);
            // Two sizes are in play: size() is what the stream holds once decompressed,
            // input_size() what the file takes on disk. The second is known for a regular file
            // whatever its compression.
            EXPECT_EQ(source->input_size(), compressed);
            vt::WholeImage whole = vt::read_whole(*source);
            EXPECT_TRUE(whole.bytes == raw);
            // A raw image in a compressed stream has no holes to report, so its runs of zeros must
            // come out as data as well.
            for (const Extent &e : whole.extents)
                EXPECT_EQ(e.kind, Kind::kData);
            // Checked after the whole image is read: by then each compressed byte must have been
            // taken, the trailer after the last data included, or progress would stop short of
            // input_size().
            EXPECT_EQ(source->input_read(), compressed);
        }
    }
}

// Two layers are undone here, the compression and then the sparse format, and the result is
// compared with the raw file that img2simg started from.
TEST_F(CompressedSourceTest, EachCompressionOfAnImg2simgImageGivesTheRawImageBack)
{
    for (const vt::RawFixture &fixture : raw_fixtures()) {
        const std::string raw = vt::read_file(fixture.path);
        const std::string sparse = "/tmp/" + fixture.name + ".simg";
        vt::img2simg(fixture.path, sparse);
        for (const vt::Compressor &compressor : vt::compressors()) {
            SCOPED_TRACE(fixture.name + " " + compressor.name);
            const std::string path = vt::compress(compressor, sparse);
            const uint64_t compressed = file_size(path);
            std::unique_ptr<Source> source = open_source({path});
            EXPECT_EQ(source->description(), "Android sparse image");
            // Holds for every compressor, also those that do not state a size, because the sparse
            // header is among the first bytes to be decompressed.
            EXPECT_EQ(source->size(), raw.size()) << "the sparse header's size";
            EXPECT_EQ(source->input_size(), compressed);
            // Read once, as a stream: its CRC32 is computed as it comes.
            EXPECT_EQ(dynamic_cast<SparseSource &>(*source).computes_crc(),
                      std::vector<bool>{true});
            vt::WholeImage whole = vt::read_whole(*source);
            EXPECT_TRUE(whole.bytes == raw);
            EXPECT_EQ(source->input_read(), compressed);
        }
    }
}

// The same streams with no file behind them: the input cannot be sized beforehand and can be read
// just once from front to back.
TEST_F(CompressedSourceTest, CompressedStandardInputFromAPipe)
{
    const vt::RawFixture fixture = raw_fixtures()[0];
    const std::string raw = vt::read_file(fixture.path);
    vt::img2simg(fixture.path, "/tmp/piped.simg");
    struct Case {
        std::string what;
        std::string path;
        // What size() must say. It is nullopt for raw images under every compressor, even those
        // that state a size when the stream is in a file; for sparse images it is the raw image's
        // size, from their header.
        std::optional<uint64_t> size;
    };
    std::vector<Case> cases;
    for (const vt::Compressor &compressor : vt::compressors()) {
        cases.push_back({std::string("raw, ") + compressor.name,
                         vt::compress(compressor, fixture.path), std::nullopt});
        cases.push_back({std::string("sparse, ") + compressor.name,
                         vt::compress(compressor, "/tmp/piped.simg"), raw.size()});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string compressed = vt::read_file(c.path);
        // The pipe must be in place before open_source() is given "-". Being declared first, it is
        // also destroyed last, after the source that reads from it.
        vt::PipedStandardInput in(compressed);
        std::unique_ptr<Source> source = open_source({"-"});
        EXPECT_EQ(source->size(), c.size);
        // A pipe has no length to ask for, so the input size stays unknown, while input_read() can
        // still count what went by.
        EXPECT_EQ(source->input_size(), std::nullopt);
        EXPECT_TRUE(vt::read_whole(*source).bytes == raw);
        EXPECT_EQ(source->input_read(), compressed.size());
    }
}

TEST_F(CompressedSourceTest, ThePiecesOfASparseImageMayEachBeCompressed)
{
    // Three, two and one blocks of 4096 bytes, each from its own seed so that blocks put in the
    // wrong place would show in the comparison.
    const std::string a = vt::pattern(3 * 4096, 50), b = vt::pattern(2 * 4096, 51),
                      c = vt::pattern(4096, 52);
    // Each piece spans the same 6 blocks and marks as "don't care" those that the others hold: the
    // first has blocks 0 to 2, the second 3 and 4, the third block 5. Put together they give a, b
    // and c with no gap.
    const std::vector<SparseImage> pieces = {
        SparseImage().raw(a).dont_care(3),
        SparseImage().dont_care(3).raw(b).crc32().dont_care(1),
        SparseImage().dont_care(5).raw(c),
    };
    std::vector<std::string> plain;
    for (size_t i = 0; i < pieces.size(); i++) {
        plain.push_back("/tmp/piece" + std::to_string(i) + ".simg");
        vt::write_file(plain.back(), pieces[i].bytes());
    }
    // Both cases mix compressors within one image, and the first leaves the middle piece plain, so
    // each piece's format has to be told from that piece alone. The list needs one entry per
    // piece, as the loop below indexes it by the piece's number.
    struct Case {
        const char *what;
        std::vector<const char *> compressed;  // each piece's, or "" for none
    } cases[] = {
        {"the first and the last", {"xz", "", "gzip"}},
        {"each a compression of its own", {"zstd", "bzip2", "xz"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> paths = plain;
        uint64_t files = 0;
        for (size_t i = 0; i < paths.size(); i++) {
            // Tests the first character, so "" leaves the plain path as it is.
            if (*k.compressed[i])
                paths[i] = vt::compress(vt::compressor(k.compressed[i]), paths[i]);
            // Adds the size of the file that will really be opened, compressed or plain. The total
            // is what input_size() must say, and input_read() once everything is read.
            files += file_size(paths[i]);
        }
        std::unique_ptr<Source> source = open_source(paths);
        EXPECT_EQ(source->description(), "Android sparse image in 3 pieces");
        // The image's size and not the sum of the pieces': 6 blocks make 24576 bytes, though each
        // piece's header speaks of all 6.
        EXPECT_EQ(source->size(), 6 * 4096u);
        EXPECT_EQ(source->input_size(), files);
        EXPECT_EQ(vt::read_whole(*source).bytes, a + b + c);
        EXPECT_EQ(source->input_read(), files);
    }
}

TEST_F(CompressedSourceTest, StreamsThatHoldLittleOrNothing)
{
    // Ends before, inside and just past the four bytes that tell a sparse
    // image, and the six that tell an xz stream.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{6}, size_t{7}}) {
        // pattern(0) gives an empty file, which still compresses to a stream with a header, so the
        // decompressor runs and hands out nothing.
        const std::string bytes = vt::pattern(size, 53);
        vt::write_file("/tmp/small.raw", bytes);
        for (const vt::Compressor &compressor : vt::compressors()) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + compressor.name);
            std::unique_ptr<Source> source =
                open_source({vt::compress(compressor, "/tmp/small.raw")});
            // For size 0 a format that states its size must give 0 and not nullopt: known to be
            // empty is different from unknown.
            EXPECT_EQ(source->size(),
                      compressor.states_size ? std::optional<uint64_t>(size) : std::nullopt);
            vt::WholeImage whole = vt::read_whole(*source);
            EXPECT_EQ(whole.bytes, bytes);
            // An empty stream yields no extent at all, where one of zero length would also have
            // given the right bytes.
            EXPECT_EQ(whole.extents.empty(), size == 0);
        }
    }
}

// ---- gzip's members ----

TEST_F(CompressedSourceTest, GzipMembersOneAfterAnotherAreOneStreamAndZerosMayFollowTheLast)
{
    // The sizes differ widely, so the members end at unrelated places in the output. Both are also
    // long enough for the blocks cut from them further down: 8 * 4096 of the 307200 bytes of a,
    // and 4096 of the 5000 of b.
    const std::string a = vt::pattern(300 * KiB, 58), b = vt::pattern(5000, 59);
    vt::write_file("/tmp/a.raw", a);
    vt::write_file("/tmp/b.raw", b);
    vt::write_file("/tmp/empty.raw", "");
    const vt::Compressor &gzip = vt::compressor("gzip");
    const std::string ga = vt::read_file(vt::compress(gzip, "/tmp/a.raw")),
                      gb = vt::read_file(vt::compress(gzip, "/tmp/b.raw")),
                      empty = vt::read_file(vt::compress(gzip, "/tmp/empty.raw"));
    // A sparse image whose bytes are cut between two members: the parser
    // sees one stream.
    const SparseImage sparse =
        SparseImage().raw(a.substr(0, 8 * 4096)).dont_care(2).raw(b.substr(0, 4096));
    const std::string sparse_bytes = sparse.bytes();
    // Byte 5000 lies within the first chunk's 32768 bytes of data, so neither half is a sparse
    // image that could be parsed alone.
    vt::write_file("/tmp/half1", sparse_bytes.substr(0, 5000));
    vt::write_file("/tmp/half2", sparse_bytes.substr(5000));
    const std::string halves = vt::read_file(vt::compress(gzip, "/tmp/half1")) +
                               vt::read_file(vt::compress(gzip, "/tmp/half2"));
    // The two "don't care" blocks read back as 8192 zero bytes between the two runs of data.
    const std::string raw_of_sparse =
        a.substr(0, 8 * 4096) + std::string(2 * 4096, '\0') + b.substr(0, 4096);
    // The padding of 300 KiB is longer than the 256 KiB the tool reads at a time, so it cannot all
    // arrive in one read with the last member's end. The single zero is the smallest padding there
    // can be.
    struct Case {
        const char *what;
        std::string bytes;
        std::string holds;
    } cases[] = {
        {"two members", ga + gb, a + b},
        {"an empty one between them", ga + empty + gb, a + b},
        {"the same member twice", gb + gb, b + b},
        {"zeros after the last, as a copy of whole blocks pads it",
         ga + gb + std::string(300 * KiB, '\0'), a + b},
        {"one zero after it", gb + std::string(1, '\0'), b},
        {"an Android sparse image in two members", halves, raw_of_sparse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file("/tmp/members.gz", c.bytes);
        for (const std::string &name : {std::string("/tmp/members.gz"), std::string("-")}) {
            SCOPED_TRACE(name);
            // Built in both rounds, but it is given the stream only when the source is to read
            // "-". In the file's round standard input is empty and the bytes must come from the
            // path.
            vt::PipedStandardInput in(name == "-" ? c.bytes : "");
            std::unique_ptr<Source> source = open_source({name});
            EXPECT_TRUE(vt::read_whole(*source).bytes == c.holds);
            // The zeros after the last member count as input too, so a source that stopped at the
            // stream's end would fall short here.
            EXPECT_EQ(source->input_read(), c.bytes.size()) << "read to its end";
        }
    }
}

TEST_F(CompressedSourceTest, AfterTheLastGzipMemberAnythingButAnotherOrZerosIsRefused)
{
    const std::string image = vt::pattern(100 * KiB, 60);
    vt::write_file("/tmp/image.raw", image);
    const std::string gz = vt::read_file(vt::compress(vt::compressor("gzip"), "/tmp/image.raw"));
    // The first member's length is also the offset of the byte after it, which is how the messages
    // below name the place.
    const std::string end = std::to_string(gz.size());
    const std::string neither = "what follows its gzip stream that ends at byte " + end +
                                " of the file is neither another stream nor zeros";
    const std::string zeros(10, '\0');
    // Once zeros have begun, nothing but zeros may follow: the last case puts a whole valid member
    // after 10 of them, and the message must name the byte at gz.size() + 10. In the junk case two
    // right magic bytes are enough to start a new member, which then fails on its third byte, 'j',
    // as that is not deflate's method number.
    struct Case {
        const char *what;
        std::string bytes;
        std::string said;  // after the message's first part
    } cases[] = {
        {"text", gz + "hello", neither},
        {"one byte", gz + "\x42", neither},
        {"gzip's first bytes and no member", gz + "\x1f\x8bjjjjjjjjjjjjjjjj",
         "unknown compression method"},
        {"a member cut off", gz + gz.substr(0, gz.size() / 2),
         "the file ends before its gzip stream does (cut short)"},
        {"zeros and then a member", gz + zeros + gz,
         "byte " + std::to_string(gz.size() + zeros.size()) +
             " of the file is not zero, where zeros from byte " + end +
             " follow its last gzip stream"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file("/tmp/trailing.gz", c.bytes);
        Partial partial = read_until_failure({"/tmp/trailing.gz"});
        // The start and the end of the message are checked apart, since the counts between them
        // depend on how far the decompressor had come.
        EXPECT_EQ(partial.failure.rfind(decompressing("/tmp/trailing.gz", "gzip"), 0), 0u)
            << partial.failure;
        EXPECT_TRUE(partial.failure.ends_with(": " + c.said)) << partial.failure;
        // The first member's bytes, and whatever of a second came before.
        EXPECT_TRUE(partial.bytes == (image + image).substr(0, partial.bytes.size()));
    }
}

// A bzip2 file of pattern bytes whose stream ends `before` bytes short of
// `end`, give or take a few: bzip2 makes pattern bytes a little longer, by
// an amount that grows steadily with their length, so the length is found
// by trying.
std::string bzip2_ending_near(uint64_t end, uint64_t before)
{
    // Tries lengths until the compressed file is want bytes long or up to 4 less. With end 262144
    // and before 3, want is 262141; if that many pattern bytes gave a file of 263300, the next
    // length would be 262141 + 262141 - 263300 - 2 = 260980. After 8 tries the last file is
    // returned whether it fits or not, so the caller must check its size.
    const uint64_t want = end - before;
    uint64_t length = want;
    std::string bz;
    for (int tries = 0; tries < 8; tries++) {
        vt::write_file("/tmp/near.raw", vt::pattern(length, 63));
        bz = vt::read_file(vt::compress(vt::compressor("bzip2"), "/tmp/near.raw"));
        if (bz.size() <= want && bz.size() + 4 >= want)
            break;
        // The extra 2 aims at the middle of the accepted range, so that a small error either way
        // still lands in it. The sum is taken before the subtraction, and the arithmetic is
        // unsigned.
        length = length + want - bz.size() - 2;
    }
    return bz;
}

TEST_F(CompressedSourceTest, AfterTheLastStreamOfTheOthersOnlyAnotherOrZerosMayFollow)
{
    const std::string a = vt::pattern(100 * KiB, 61), b = vt::pattern(7000, 62);
    vt::write_file("/tmp/a.raw", a);
    vt::write_file("/tmp/b.raw", b);
    auto compressed = [](const char *name, const char *path) {
        return vt::read_file(vt::compress(vt::compressor(name), path));
    };
    // Ready-made streams that the cases join end to end. The legacy lz4 format has no end mark of
    // its own, so it is what comes next, another frame's magic or zeros, that shows where legacy_b
    // is over.
    const std::string bz_a = compressed("bzip2", "/tmp/a.raw"),
                      bz_b = compressed("bzip2", "/tmp/b.raw"),
                      xz_a = compressed("xz", "/tmp/a.raw"),
                      zst_a = compressed("zstd", "/tmp/a.raw"),
                      zst_b = compressed("zstd", "/tmp/b.raw"),
                      lz4_a = compressed("lz4", "/tmp/a.raw"),
                      legacy_b = compressed("lz4 -l", "/tmp/b.raw");
    std::string damaged = bz_b;
    // One wrong byte in the magic is enough: the second stream is no longer told as bzip2, so the
    // message must say it is neither a stream nor zeros, and not that it is corrupt.
    damaged[0] = 'A';
    // A skippable frame of zstd's and lz4's: its magic, its length, and
    // that many bytes of anything.
    const std::string skippable = std::string("\x5a\x2a\x4d\x18\x05\0\0\0", 8) + "hello";
    // What is read past a stream's end is then partly in the block of the
    // file read before the last (the tool reads 256 KiB at a time).
    const std::string across = bzip2_ending_near(256 * KiB, 3);
    // This check comes first for a reason: were the stream longer than 256 KiB, the unsigned
    // difference would wrap to a huge number and fail here. Together with the next check it leaves
    // 1 to 7 bytes between the stream's end and the block's.
    ASSERT_LT(256 * KiB - across.size(), 8u) << across.size();
    ASSERT_GT(256 * KiB - across.size(), 0u) << across.size();
    // More than two of the tool's 256 KiB reads, so that whole blocks hold nothing but padding.
    const std::string long_zeros(600 * KiB, '\0');
    // Used when the first byte after the last stream is already wrong; end is where that stream
    // stops.
    auto neither = [](const char *format, uint64_t end) {
        return "what follows its " + std::string(format) + " stream that ends at byte " +
               std::to_string(end) + " of the file is neither another stream nor zeros";
    };
    // Used when padding had begun: at is the first byte that is not zero, from is where the
    // padding starts, just past the last stream. For zeros that fill the block up to 256 KiB and
    // then text, at is 262144 and from is across.size().
    auto not_zero = [](const char *format, uint64_t at, uint64_t from) {
        return "byte " + std::to_string(at) + " of the file is not zero, where zeros from byte " +
               std::to_string(from) + " follow its last " + format + " stream";
    };
    // An empty said marks a case that must be read whole and match holds; otherwise the read must
    // fail with a message ending in said, and holds is left empty and not looked at.
    struct Case {
        const char *what;
        const char *format;
        std::string bytes;
        std::string holds;  // where it is read whole
        std::string said;   // where it is refused: how the message ends
    } cases[] = {
        {"two bzip2 streams", "bzip2", bz_a + bz_b, a + b, {}},
        {"zeros after bzip2's last, more than the tool reads at a time",
         "bzip2",
         bz_a + long_zeros,
         a,
         {}},
        {"xz's own padding", "xz", xz_a + std::string(8, '\0'), a, {}},
        {"xz's padding not in fours, which its format refuses",
         "xz",
         xz_a + std::string(3, '\0'),
         {},
         "the compressed data is corrupt"},
        {"zstd frames with a skippable frame between",
         "zstd",
         zst_a + skippable + zst_b,
         a + b,
         {}},
        {"zeros after zstd's last frame", "zstd", zst_a + long_zeros, a, {}},
        {"text after zstd's last frame",
         "zstd",
         zst_a + "hello",
         {},
         neither("zstd", zst_a.size())},
        {"lz4 frames and a legacy stream one after another",
         "lz4",
         lz4_a + legacy_b + skippable + lz4_a,
         a + b + a,
         {}},
        {"zeros after a legacy lz4 stream", "lz4", legacy_b + long_zeros, b, {}},
        {"a bzip2 stream whose first byte has gone wrong",
         "bzip2",
         bz_a + damaged,
         {},
         neither("bzip2", bz_a.size())},
        {"text", "bzip2", bz_a + "hello", {}, neither("bzip2", bz_a.size())},
        {"a byte after long zeros",
         "bzip2",
         bz_a + long_zeros + "x",
         {},
         not_zero("bzip2", bz_a.size() + long_zeros.size(), bz_a.size())},
        {"zeros read with the stream's end, then text in the next block",
         "bzip2",
         across + std::string(256 * KiB - across.size(), '\0') + "text",
         {},
         not_zero("bzip2", 256 * KiB, across.size())},
        {"text read with the stream's end, the last of the file",
         "bzip2",
         across + "text",
         {},
         neither("bzip2", across.size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file("/tmp/trailing", c.bytes);
        // Each case runs from a file and from a pipe, as the rule on what may follow a stream must
        // not depend on being able to seek.
        for (const std::string &name : {std::string("/tmp/trailing"), std::string("-")}) {
            SCOPED_TRACE(name);
            vt::PipedStandardInput in(name == "-" ? c.bytes : "");
            if (c.said.empty()) {
                std::unique_ptr<Source> source = open_source({name});
                EXPECT_TRUE(vt::read_whole(*source).bytes == c.holds);
                EXPECT_EQ(source->input_read(), c.bytes.size()) << "read to its end";
                continue;
            }
            Partial partial = read_until_failure({name});
            // The user types "-", but messages call it "standard input".
            const std::string shown = name == "-" ? "standard input" : name;
            EXPECT_EQ(partial.failure.rfind(decompressing(shown, c.format), 0), 0u)
                << partial.failure;
            EXPECT_TRUE(partial.failure.ends_with(": " + c.said)) << partial.failure;
        }
    }
}

// ---- told by their first bytes ----

TEST_F(CompressedSourceTest, CompressionIsToldByTheFirstBytesNeverByTheName)
{
    const std::string raw = vt::pattern(100 * KiB, 54);
    vt::write_file("/tmp/image.raw", raw);
    const std::string xz = vt::read_file(vt::compress(vt::compressor("xz"), "/tmp/image.raw"));
    const std::string lz4 = vt::read_file(vt::compress(vt::compressor("lz4"), "/tmp/image.raw"));
    // Near misses of each magic: bzip2 wants a digit from 1 to 9 after "BZh", so "BZh0" is raw,
    // and one byte off in lz4's four is raw as well. The xz literal is split after \xfd because
    // the 7 that follows is a hex digit and would be taken into the escape.
    struct Case {
        const char *what;
        std::string name;
        std::string bytes;
        bool compressed;  // else read as it is, a raw file
    } cases[] = {
        {"an xz stream with no suffix", "/tmp/system.img", xz, true},
        {"an lz4 frame named as gzip", "/tmp/system.img.gz", lz4, true},
        {"a raw image named as compressed", "/tmp/system.img.xz", raw, false},
        {"bzip2's letters with no block size", "/tmp/bz", "BZh0" + raw, false},
        {"gzip's first byte alone", "/tmp/gz", "\x1f" + raw, false},
        {"five of xz's six", "/tmp/xz",
         std::string("\xfd"
                     "7zXZ",
                     5) +
             raw,
         false},
        {"lz4's magic but for one byte", "/tmp/lz4", std::string("\x04\x22\x4d\x19", 4) + raw,
         false},
    };
    // The case "\x1f" + raw would otherwise begin with gzip's two magic bytes and be a compressed
    // file after all.
    ASSERT_NE(raw[0], '\x8b') << "the raw image begins as gzip's second byte";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file(c.name, c.bytes);
        std::unique_ptr<Source> source = open_source({c.name});
        // Checked for raw files alone: what size() says of a compressed one depends on whether its
        // format states it.
        if (!c.compressed) {
            EXPECT_EQ(source->size(), c.bytes.size());
        }
        EXPECT_TRUE(vt::read_whole(*source).bytes == (c.compressed ? raw : c.bytes));
        // As they stand, whatever they begin with.
        source = open_source({c.name}, true);
        // With true as its second argument open_source() leaves the compression in place, so the
        // size is the file's own and the bytes are the compressed ones, for the xz and lz4 streams
        // too.
        EXPECT_EQ(source->size(), c.bytes.size());
        EXPECT_TRUE(vt::read_whole(*source).bytes == c.bytes);
    }
}

TEST_F(CompressedSourceTest, OneLayerIsUndoneAndWhatItHoldsIsHandedOnAsItStands)
{
    // A gzip ramdisk shipped as xz, an lz4 kernel in zstd, xz in xz: each
    // holds the inner file's bytes, compressed as they are.
    vt::write_file("/tmp/inner.raw", vt::pattern(200 * KiB, 64));
    // The outer program comes first in each pair. Each of the five formats has a turn outside and
    // inside, and xz in xz shows that a second layer of the same kind is kept too.
    const char *pairs[][2] = {{"xz", "gzip"},    {"zstd", "lz4 -l"}, {"xz", "xz"},
                              {"bzip2", "zstd"}, {"lz4", "bzip2"},   {"gzip", "lz4"}};
    for (const auto &[outer, inner] : pairs) {
        SCOPED_TRACE(std::string(inner) + " inside " + outer);
        // Under a name of its own: xz will not compress a file named .xz.
        const std::string inner_bytes =
            vt::read_file(vt::compress(vt::compressor(inner), "/tmp/inner.raw"));
        // Written anew in each round, so the outer program always gets this round's inner stream.
        vt::write_file("/tmp/inner.img", inner_bytes);
        const std::string path = vt::compress(vt::compressor(outer), "/tmp/inner.img");
        std::unique_ptr<Source> source = open_source({path});
        EXPECT_EQ(source->description(), "raw image");
        // Compared with the inner stream and not with inner.raw: undoing both layers would fail
        // here.
        EXPECT_TRUE(vt::read_whole(*source).bytes == inner_bytes);
    }
}

TEST_F(CompressedSourceTest, AnLzopFileIsRefusedNeverTakenForARawImage)
{
    // lzop writes its output beside the input as /tmp/image.raw.lzo, the name the checks below
    // use.
    vt::write_file("/tmp/image.raw", vt::pattern(100 * KiB, 65));
    std::string output;
    ASSERT_EQ(vt::run_program({"/usr/bin/lzop", "-f", "-q", "/tmp/image.raw"}, &output), 0)
        << output;
    // Opening is enough to fail; nothing is read from the source. The whole message is compared,
    // as it has no counts that could vary.
    EXPECT_EQ(failure_of([] { open_source({"/tmp/image.raw.lzo"}); }),
              "/tmp/image.raw.lzo: an lzop file: varnel cannot decompress lzop; decompress it "
              "first");
    // Inside another compression it is a raw image's bytes, as any file is.
    const std::string lzo = vt::read_file("/tmp/image.raw.lzo");
    std::unique_ptr<Source> source =
        open_source({vt::compress(vt::compressor("xz"), "/tmp/image.raw.lzo")});
    EXPECT_TRUE(vt::read_whole(*source).bytes == lzo);
}

TEST_F(CompressedSourceTest, FirstBytesOfAStreamAndNoStreamAfterThemAreRefused)
{
    // One letter repeated, so each format's parser meets the same known byte right after its
    // magic.
    const std::string junk(1000, 'j');
    // The last case is a skippable frame, which zstd and lz4 share, so the format stays open until
    // a real frame follows. Its magic, length field and 2 bytes of content take 4 + 4 + 2 = 10
    // bytes, and byte 10 is then a 'j', which begins neither. The xz literal has its length given
    // because it ends in a zero byte.
    struct Case {
        const char *format;
        std::string bytes;
        std::string said;  // after the message's first part
    } cases[] = {
        {"gzip", "\x1f\x8b" + junk, "unknown compression method"},
        {"bzip2", "BZh9" + junk, "the compressed data is corrupt"},
        {"xz",
         std::string("\xfd"
                     "7zXZ\0",
                     6) +
             junk,
         "the file does not end as an xz file does"},
        {"zstd", "\x28\xb5\x2f\xfd" + junk, "Unsupported frame parameter"},
        {"lz4", "\x04\x22\x4d\x18" + junk, "ERROR_"},
        {"zstd or lz4", std::string("\x50\x2a\x4d\x18\x02\0\0\0jj", 10) + junk,
         "byte 10 of the file begins neither a zstd nor an lz4 frame, where its skippable "
         "frames end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        vt::write_file("/tmp/junk", c.bytes);
        // The source is only opened and not read: open_source() has to look at the first
        // decompressed bytes to tell a sparse image, so a stream that yields none fails there, at
        // byte 0.
        std::string failure = failure_of([] { open_source({"/tmp/junk"}); });
        EXPECT_EQ(failure.rfind(decompressing("/tmp/junk", c.format) + "0 of what it holds, ", 0),
                  0u)
            << failure;
        // Searched for anywhere in the message, since some entries are just a part of the
        // library's words, such as the "ERROR_" that lz4's error names begin with.
        EXPECT_NE(failure.find(c.said), std::string::npos) << failure;
    }
}

// ---- failures ----

TEST_F(CompressedSourceTest, AStreamCutOffOrCorruptFailsWithTheDecompressorsWordsAndHowFar)
{
    // Bytes that hardly compress, so that a stream cut at two thirds holds
    // about two thirds of them.
    const std::string image = vt::pattern(3 * MiB, 55);
    vt::write_file("/tmp/image.raw", image);
    enum class Wrong {
        kCut,          // cut off at two thirds
        kOverwritten,  // 16 bytes overwritten at two thirds
        kDamaged,      // a gzip file damaged where only its trailer tells
    };
    using Damage = vt::GzipDamage;
    // damage is read for kDamaged alone; the other cases leave it at its default. An entry's said
    // may be a fragment, as it is searched for and not compared whole.
    struct Case {
        const char *format;
        Wrong wrong;
        Damage damage;     // of kDamaged
        const char *said;  // in the decompressor's words
    } cases[] = {
        {"gzip", Wrong::kCut, {}, "the file ends before its gzip stream does (cut short)"},
        {"gzip", Wrong::kDamaged, Damage::kCrc32, "incorrect data check"},
        {"gzip", Wrong::kDamaged, Damage::kLength, "incorrect length check"},
        {"gzip", Wrong::kDamaged, Damage::kDeflateData, "incorrect data check"},
        {"xz", Wrong::kCut, {}, "(cut short"},
        {"xz", Wrong::kOverwritten, {}, "the compressed data is corrupt"},
        {"zstd", Wrong::kCut, {}, "the file ends before its zstd stream does (cut short)"},
        {"zstd", Wrong::kOverwritten, {}, "Data corruption detected"},
        {"bzip2", Wrong::kCut, {}, "the file ends before its bzip2 stream does (cut short)"},
        {"bzip2", Wrong::kOverwritten, {}, "the compressed data is corrupt"},
        {"lz4", Wrong::kCut, {}, "the file ends before its lz4 stream does (cut short)"},
        {"lz4", Wrong::kOverwritten, {}, "ERROR_"},
        {"lz4 -l", Wrong::kCut, {}, "the file ends before its lz4 stream does (cut short)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + ", " + c.said);
        const std::string whole =
            vt::read_file(vt::compress(vt::compressor(c.format), "/tmp/image.raw"));
        const std::string path = std::string("/tmp/broken") + vt::compressor(c.format).suffix;
        // Measured in compressed bytes, so for each format the place is well past the headers and
        // well before the end.
        const size_t at = whole.size() * 2 / 3;
        std::string bytes = whole;
        switch (c.wrong) {
        case Wrong::kCut:
            bytes.resize(at);
            break;
        case Wrong::kOverwritten:
            bytes.replace(at, 16, std::string(16, '\x55'));
            break;
        case Wrong::kDamaged:
            // The helper writes the damaged file itself, and it is read back so that the pipe's
            // round gets the same bytes. Without this macro a fatal failure in the helper would
            // return from the helper alone and the test would go on.
            ASSERT_NO_FATAL_FAILURE(vt::write_damaged_gzip(whole, c.damage, path));
            bytes = vt::read_file(path);
            break;
        }
        vt::write_file(path, bytes);
        // name is what the message must call the input; "standard input" stands for the round in
        // which "-" is opened and the pipe filled.
        for (const std::string &name : {path, std::string("standard input")}) {
            SCOPED_TRACE(name);
            vt::PipedStandardInput in(name == path ? "" : bytes);
            Partial partial = read_until_failure({name == path ? path : "-"});
            const std::string &failure = partial.failure;
            // The program's entry such as "lz4 -l" is not what the message shows; the compressor's
            // format field is.
            const std::string first = decompressing(name, vt::compressor(c.format).format);
            ASSERT_EQ(failure.rfind(first, 0), 0u) << failure;
            // How far it came: the bytes it had decompressed, and read.
            size_t end;
            // For "past byte 100 of what it holds, 80 bytes of it read: " this gives had = 100 and
            // end = 3, the number of digits, so rest starts at " of what it holds, ". The second
            // number is parsed in the same way from what follows and gives taken = 80.
            const uint64_t had = std::stoull(failure.substr(first.size()), &end);
            const std::string rest = failure.substr(first.size() + end);
            const std::string read = " of what it holds, ";
            ASSERT_EQ(rest.rfind(read, 0), 0u) << failure;
            const uint64_t taken = std::stoull(rest.substr(read.size()));
            EXPECT_NE(failure.find(" bytes of it read: "), std::string::npos) << failure;
            EXPECT_NE(failure.find(c.said), std::string::npos) << failure;
            // Bytes may be decompressed and still not handed out when the failure comes, so had
            // can be the larger of the two.
            EXPECT_LE(partial.bytes.size(), had);
            EXPECT_LE(taken, bytes.size());
            // A corrupt stream may hand out what it holds before its check
            // finds it wrong; a stream cut off, or whose trailer alone is
            // wrong, hands out only what it had.
            const bool damaged = c.wrong == Wrong::kDamaged;
            // Data damage is left out because wrong bytes can pass through before the check at the
            // end, and so is overwriting. In the remaining cases what came out must be a true
            // prefix of the image.
            if (c.wrong == Wrong::kCut || (damaged && c.damage != Damage::kDeflateData)) {
                EXPECT_TRUE(partial.bytes == image.substr(0, partial.bytes.size()))
                    << "what came before the failure is not the image's";
            }
            if (c.wrong == Wrong::kCut) {
                // With a third of the stream gone, the decompressor cannot have reached the end of
                // the image.
                EXPECT_LT(had, image.size());
            }
            // A byte of the deflate data may change how much it holds.
            if (!damaged || c.damage != Damage::kDeflateData) {
                EXPECT_LE(had, image.size());
            }
            // Only the trailer tells, past all the member holds and with
            // the whole file read.
            if (damaged) {
                // Holds for each kind of gzip damage, the deflate data's too: its error is also
                // told by the check value at the end of the file.
                EXPECT_EQ(taken, bytes.size()) << failure;
                if (c.damage != Damage::kDeflateData) {
                    EXPECT_EQ(had, image.size()) << failure;
                }
            }
        }
    }
}

// Here the compression is whole and what it holds is wrong, so the failure must come from the
// sparse parser: it starts with the path and an offset, not with "cannot decompress".
TEST_F(CompressedSourceTest, ASparseImageCutShortInsideAWholeStreamIsTheParsersToTell)
{
    const vt::RawFixture fixture = raw_fixtures()[0];
    vt::img2simg(fixture.path, "/tmp/whole.simg");
    const std::string whole = vt::read_file("/tmp/whole.simg");
    // The image is cut before it is compressed, so the offset expected below counts decompressed
    // bytes and is the same for each compressor.
    const size_t cut = whole.size() / 2;
    vt::write_file("/tmp/cut.simg", whole.substr(0, cut));
    // One good chunk of data and then a CRC32 chunk with a made-up value, so everything parses
    // until the checksum is compared.
    const SparseImage wrong = SparseImage().raw(vt::pattern(4096, 56)).crc32(0x12345678);
    vt::write_file("/tmp/crc.simg", wrong.bytes());
    for (const vt::Compressor &compressor : vt::compressors()) {
        SCOPED_TRACE(compressor.name);
        const std::string path = vt::compress(compressor, "/tmp/cut.simg");
        std::string failure = read_until_failure({path}).failure;
        EXPECT_EQ(failure.rfind(
                      path + " at offset " + std::to_string(cut) + ": the input ends inside ", 0),
                  0u)
            << failure;
        const std::string crc = vt::compress(compressor, "/tmp/crc.simg");
        failure = read_until_failure({crc}).failure;
        // Chunk 1 is the CRC32 chunk, after the raw chunk 0; the 12 skips its chunk header, so the
        // offset is that of the stored value itself.
        EXPECT_EQ(failure.rfind(crc + " at offset " + std::to_string(wrong.chunk_offset(1) + 12) +
                                    ": a CRC32 chunk says 0x12345678",
                                0),
                  0u)
            << failure;
    }
}

TEST_F(CompressedSourceTest, AFileUnderAStreamThatCannotBeReadIsNamed)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_disk("img", MiB);
    vt::write_file("/tmp/image.raw", vt::pattern(900 * KiB, 57));
    for (const vt::Compressor &compressor : vt::compressors()) {
        SCOPED_TRACE(compressor.name);
        const std::string compressed = vt::read_file(vt::compress(compressor, "/tmp/image.raw"));
        // These two checks make the fault count: the stream has to fit the 1 MiB disk, and it has
        // to reach past 512 KiB, or the failing offset might not be part of it.
        ASSERT_LT(compressed.size(), MiB);
        ASSERT_GT(compressed.size(), 512 * KiB);
        disk.set_contents(0, compressed);
        // The kernel tries a failed buffered read once more.
        disk.fail_next_read(512 * KiB);
        disk.fail_next_read(512 * KiB);
        // The exact message is expected: a read error names the file and the system's reason,
        // without the "cannot decompress" and the counts that a bad stream gets.
        EXPECT_EQ(read_until_failure({disk.path()}).failure,
                  "cannot read " + disk.path() + ": Input/output error");
    }
}

}  // namespace
