// SPDX-License-Identifier: Apache-2.0
// The zeros varnel write makes without writing them, read back from the
// device while the rest of the image is still being written: a fault disk
// that keeps its old bytes after a discard has them mended while the tool
// waits for the rest of its image, a read-back the disk fails stops the
// write where the zeros are no longer proven, and so does a signal that
// comes while one is held. The image comes through a FIFO where the test
// must hold the tool at a point of its choosing: the tool waits for the
// bytes the test has not yet given.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using nlohmann::json;
using vt::describe;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// The library's I/O block.
constexpr uint64_t kBlock = 512 * KiB;
constexpr uint64_t kSize = 8 * MiB;

// The last line of `text` that ends in a line end.
std::string last_line(const std::string &text)
{
    std::vector<std::string> all = vt::lines(text);
    return all.empty() ? "" : all.back();
}

// An image of `blocks` blocks of data that is zero nowhere, but for blocks
// [first, first + count), which are zeros.
std::string with_zero_blocks(uint64_t blocks, unsigned seed, uint64_t first, uint64_t count)
{
    std::string image = vt::pattern(blocks * kBlock, seed);
    std::memset(image.data() + first * kBlock, 0, count * kBlock);
    return image;
}

// Whether the disk comes to hold `bytes` at `offset`, within a generous
// while: the tool puts them there in its own time.
bool comes_to_hold(const vt::FaultDisk &disk, uint64_t offset, const std::string &bytes)
{
    for (int attempt = 0; attempt < 400; attempt++) {
        if (disk.contents(offset, bytes.size()) == bytes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Whether every byte of blocks [first, first + count) has been read from
// the disk after the last write of it, within a generous while: the
// writers' read-backs of those blocks are over.
bool read_back(const vt::FaultDisk &disk, uint64_t first, uint64_t count)
{
    auto done = [&] {
        const std::vector<vt::DiskRequest> requests = disk.requests();
        for (uint64_t block = first; block < first + count; block++) {
            const uint64_t start = block * kBlock, end = start + kBlock;
            auto overlaps = [&](const vt::DiskRequest &r) {
                return r.offset < end && r.offset + r.size > start;
            };
            size_t written = requests.size();
            for (size_t i = 0; i < requests.size(); i++)
                if (requests[i].kind == vt::DiskRequest::kWrite && overlaps(requests[i]))
                    written = i;
            if (written == requests.size())
                return false;
            std::vector<std::pair<uint64_t, uint64_t>> reads;
            for (size_t i = written + 1; i < requests.size(); i++)
                if (requests[i].kind == vt::DiskRequest::kRead && overlaps(requests[i]))
                    reads.emplace_back(requests[i].offset, requests[i].offset + requests[i].size);
            std::sort(reads.begin(), reads.end());
            uint64_t covered = start;
            for (auto [from, to] : reads)
                if (from <= covered)
                    covered = std::max(covered, to);
            if (covered < end)
                return false;
        }
        return true;
    };
    for (int attempt = 0; attempt < 400; attempt++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// A FIFO at `path`, for the tool to read its image from.
std::string fifo(const std::string &path)
{
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return path;
}

class ToolZeroCheck : public vt::SandboxTest {};

// A disk that answers a discard but keeps what it held: the stretch reads
// back otherwise, and is written with zeros, and read back again, while the
// tool still waits for the rest of its image; the summary says so.
TEST_F(ToolZeroCheck, ADiscardThatKeepsItsBytesIsMendedWhileTheRestIsStillToCome)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", kSize);
    const std::string old = vt::pattern(kSize, 70);
    disk.set_contents(0, old);
    disk.keep_discarded_bytes();
    const std::string image = with_zero_blocks(12, 71, 3, 4);
    const std::string source = fifo("/images/image.fifo");
    vt::WatchedTool tool({"write", "system", source, "--json"});
    {
        vt::UniqueFd input = vt::open_feed(source);
        ASSERT_TRUE(input);
        // Up to the first block of data after the zeros, which they wait
        // for before a writer is given them.
        vt::feed(input, image.substr(0, 8 * kBlock));
        EXPECT_TRUE(comes_to_hold(disk, 3 * kBlock, std::string(4 * kBlock, '\0')))
            << "the zeros were not mended while the tool waited for the rest of its image";
        vt::feed(input, image.substr(8 * kBlock));
    }
    ToolRun run = tool.wait();
    ASSERT_EQ(run.status, 0) << describe(run);
    const json summary = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << describe(run);
    EXPECT_EQ(summary["zeros"], "discarded");
    EXPECT_EQ(summary["bytes_erased"], 4 * kBlock);
    EXPECT_EQ(summary["bytes_mended"], 4 * kBlock);
    EXPECT_EQ(summary["bytes_written"], 12 * kBlock) << "the zeros mended are written";
    std::string expected = old;
    expected.replace(0, image.size(), image);
    EXPECT_TRUE(disk.contents(0, kSize) == expected);
}

// A read-back of zeros that the disk fails, with data written after them
// or after all of the data: the write stops, and says that the partition
// holds the image up to the zeros, no further; the first block as it was.
TEST_F(ToolZeroCheck, AReadBackThatFailsStopsTheWriteWhereTheZerosAreNoLongerProven)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string old = vt::pattern(kSize, 72);
    struct Case {
        const char *what;
        uint64_t first, count;  // the blocks of zeros
    } cases[] = {
        {"zeros with data after them", 3, 4},
        {"zeros after all the data", 10, 2},
    };
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", kSize);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disk.set_contents(0, old);
        const std::string image = with_zero_blocks(12, 73, c.first, c.count);
        const std::string path = "/images/image.raw";
        vt::write_file(path, image);
        const uint64_t zeros = c.first * kBlock;
        // The loop driver tries a read again from where one came back short:
        // the first bytes of the zeros are the ones to fail.
        disk.fail_next_read(zeros);
        ToolRun run = vt::run_tool({"write", "system", path});
        EXPECT_EQ(run.status, 1) << describe(run);
        const std::string at = std::to_string(zeros);
        EXPECT_EQ(last_line(run.err),
                  "varnel: cannot read system at byte " + at +
                      ": Input/output error (the write stopped: system holds the image's bytes "
                      "524288 to " +
                      at + ", its first I/O block as it was)")
            << describe(run);
        EXPECT_EQ(disk.armed_faults(), 0u);
        const std::string now = disk.contents(0, kSize);
        EXPECT_TRUE(now.substr(0, kBlock) == old.substr(0, kBlock)) << "the first block changed";
        EXPECT_TRUE(now.substr(kBlock, zeros - kBlock) == image.substr(kBlock, zeros - kBlock));
    }
}

// A signal while the read-back of zeros is held by the disk, data sent on
// after them: the write stops, and says that the partition holds the image
// up to the zeros, whose read-back, once the disk lets it go, proves
// nothing after the signal; the first block as it was.
TEST_F(ToolZeroCheck, ASignalWhileTheZerosAreReadBackLeavesThemUnproven)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", kSize);
    const std::string old = vt::pattern(kSize, 74);
    disk.set_contents(0, old);
    const std::string image = with_zero_blocks(12, 75, 3, 4);
    const std::string source = fifo("/images/image.fifo");
    vt::WatchedTool tool({"write", "system", source});
    // Let go before the tool is killed on the way out of a failed test: one
    // held inside a request cannot end.
    struct Release {
        vt::FaultDisk &disk;
        ~Release() { disk.release(); }
    } release{disk};
    {
        vt::UniqueFd input = vt::open_feed(source);
        ASSERT_TRUE(input);
        vt::feed(input, image.substr(0, 3 * kBlock));
        ASSERT_TRUE(read_back(disk, 1, 2)) << "blocks 1 and 2 were not written and read back";
        disk.hold(vt::DiskRequest::kRead);
        // The zeros, and a block of data after them that a writer writes
        // while they are read back.
        vt::feed(input, image.substr(3 * kBlock, 5 * kBlock));
        ASSERT_TRUE(disk.holds_one()) << "nothing was read back";
        ASSERT_EQ(kill(tool.pid(), SIGTERM), 0) << std::strerror(errno);
        ASSERT_TRUE(vt::signal_taken(tool.pid()));
        disk.release();
    }
    ToolRun run = tool.wait();
    EXPECT_EQ(run.status, 143) << describe(run);
    EXPECT_EQ(run.err, "varnel: interrupted by SIGTERM (the write stopped: system holds the "
                       "image's bytes 524288 to 1572864, its first I/O block as it was)\n")
        << describe(run);
    const std::string now = disk.contents(0, kSize);
    EXPECT_TRUE(now.substr(0, kBlock) == old.substr(0, kBlock)) << "the first block changed";
    EXPECT_TRUE(now.substr(kBlock, 2 * kBlock) == image.substr(kBlock, 2 * kBlock));
}

}  // namespace
