// SPDX-License-Identifier: Apache-2.0
// Erasing, on loop devices over sparse files whose discarded ranges read back
// as zeros: after each erase, exactly the erased bytes are zero and every
// other byte is as it was.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "io/handle.h"
#include "pattern.h"
#include "sandbox.h"
#include "syscall_log.h"
#include "varnel.h"

namespace {

using vt::StreamCapture;
using vt::SyscallLog;

constexpr int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr int64_t kBlock = 512 * KiB;

void record_position(int64_t position, void *cookie)
{
    static_cast<std::vector<int64_t> *>(cookie)->push_back(position);
}

std::vector<std::pair<int64_t, int64_t>> discards(const SyscallLog &log)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const vt::Syscall &c : log.calls("ioctl"))
        if (c.request == BLKDISCARD)
            out.emplace_back(c.offset, static_cast<int64_t>(c.count));
    return out;
}

class Erasing : public vt::SandboxTest {
protected:
    // A loop partition of `size` bytes, filled with a pattern.
    blk_partition *loop_partition(const char *name, int64_t size)
    {
        const vt::LoopDevice &loop = sandbox.add_loop_partition(name, static_cast<uint64_t>(size));
        node_ = loop.node();
        before_ = vt::pattern(static_cast<size_t>(size), 1);
        vt::write_range(node_, 0, before_);
        EXPECT_GT(blk_scan_partitions(), 0);
        return blk_find_partition_by_name(name);
    }
    // The device holds zeros over [from, to) and what it held before
    // elsewhere.
    void expect_zeroed(int64_t from, int64_t to)
    {
        std::string expected = before_;
        std::memset(expected.data() + from, 0, static_cast<size_t>(to - from));
        std::string now = vt::read_range(node_, 0, before_.size());
        ASSERT_EQ(now.size(), expected.size());
        for (size_t i = 0; i < now.size(); i++) {
            if (now[i] != expected[i]) {
                ADD_FAILURE() << "byte " << i << " is " << int(uint8_t(now[i])) << ", expected "
                              << int(uint8_t(expected[i])) << " (zeros expected over [" << from
                              << ", " << to << "))";
                return;
            }
        }
    }
    // The whole of "cache" is erased and that fails: -1 with `error`, after
    // `printed`, with progress to `positions`, leaving no descriptor open.
    void expect_failed_erase(int error, const std::string &printed,
                             const std::vector<int64_t> &positions)
    {
        int fds = vt::open_fd_count();
        std::vector<int64_t> reported;
        StreamCapture err(2);
        errno = 0;
        EXPECT_EQ(devutils_erase_partition_progress(blk_find_partition_by_name("cache"),
                                                    record_position, &reported),
                  -1);
        EXPECT_EQ(errno, error);
        EXPECT_EQ(err.finish(), printed);
        EXPECT_EQ(reported, positions);
        EXPECT_EQ(vt::open_fd_count(), fds);
    }
    std::string node_;
    std::string before_;
};

TEST_F(Erasing, AWholePartitionIsDiscardedIn16MiBRequestsWithProgress)
{
    VT_REQUIRE_LOOP_DEVICES();
    blk_partition *p = loop_partition("cache", 40 * MiB);
    blk_handle *h = blk_write_partition(p);
    std::vector<int64_t> positions;
    SyscallLog log;
    EXPECT_EQ(blk_erase_blocks(h, -1, record_position, &positions), 40 * MiB);
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 16 * MiB, 32 * MiB, 40 * MiB}));
    EXPECT_EQ(discards(log), (std::vector<std::pair<int64_t, int64_t>>{
                                 {0, 16 * MiB}, {16 * MiB, 16 * MiB}, {32 * MiB, 8 * MiB}}));
    EXPECT_TRUE(log.calls("pwrite").empty()) << "discarded stretches cost no data transfer";
    EXPECT_EQ(blk_write_close(h), 0);
    expect_zeroed(0, 40 * MiB);
}

TEST_F(Erasing, ACountedRangeStartsAtTheHandlesPositionAndLeavesItThere)
{
    VT_REQUIRE_LOOP_DEVICES();
    blk_partition *p = loop_partition("cache", 4 * MiB);
    const std::string original = before_;
    for (bool step_over : {false, true}) {
        SCOPED_TRACE(step_over ? "then stepped over" : "");
        before_ = original;
        vt::write_range(node_, 0, before_);
        blk_handle *h = blk_write_partition(p);
        const std::string first = vt::pattern(kBlock, 2);
        ASSERT_EQ(blk_write_data(h, first.data(), kBlock), kBlock);
        std::vector<int64_t> positions;
        SyscallLog log;
        EXPECT_EQ(devutils_erase_blocks_progress(h, 2, record_position, &positions), 3 * kBlock);
        EXPECT_EQ(positions, (std::vector<int64_t>{kBlock, 3 * kBlock}));
        EXPECT_EQ(discards(log), (std::vector<std::pair<int64_t, int64_t>>{{kBlock, 2 * kBlock}}));
        // The erase moved nothing: what is written next lands where it
        // began, or, once the erased blocks are skipped, after them.
        if (step_over) {
            EXPECT_EQ(blk_skip_blocks(h, 2), 3 * kBlock);
        }
        const std::string next = vt::pattern(10, 3);
        ASSERT_EQ(blk_write_data(h, next.data(), 10), 10);
        EXPECT_EQ(blk_write_close(h), 0);

        std::memcpy(before_.data(), first.data(), kBlock);
        std::string written = next + std::string(kBlock - 10, '\0');
        const int64_t at = step_over ? 3 * kBlock : kBlock;
        std::memcpy(before_.data() + at, written.data(), kBlock);
        expect_zeroed(step_over ? kBlock : 2 * kBlock, 3 * kBlock);
    }
}

TEST_F(Erasing, WhatWaitsIsWrittenFirstAndACountOfZeroErasesNothing)
{
    VT_REQUIRE_LOOP_DEVICES();
    blk_partition *p = loop_partition("cache", 2 * MiB);
    blk_handle *h = blk_write_partition(p);
    const std::string waiting = vt::pattern(10, 4);
    ASSERT_EQ(blk_write_data(h, waiting.data(), 10), 10);
    std::vector<int64_t> positions;
    SyscallLog log;
    EXPECT_EQ(blk_erase_blocks(h, 0, record_position, &positions), kBlock);
    EXPECT_EQ(positions, (std::vector<int64_t>{kBlock}));
    EXPECT_EQ(log.calls("pwrite").size(), 1u);
    EXPECT_TRUE(discards(log).empty());
    EXPECT_EQ(devutils_erase_blocks(h, 0), kBlock);
    EXPECT_EQ(blk_write_close(h), 0);
    std::string block = waiting + std::string(kBlock - 10, '\0');
    std::memcpy(before_.data(), block.data(), kBlock);
    expect_zeroed(0, 0);
}

TEST_F(Erasing, ARangePastTheEndIsRefusedBeforeAnythingIsErased)
{
    VT_REQUIRE_LOOP_DEVICES();
    struct Case {
        const char *name;
        int64_t size;
        int count;
    } cases[] = {
        {"cache", 2 * MiB, 5},
        // Two blocks, the second short: a third begins at the end.
        {"odd", 1000 * KiB, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        blk_partition *p = loop_partition(c.name, c.size);
        blk_handle *h = blk_write_partition(p);
        std::vector<int64_t> positions;
        SyscallLog log;
        errno = 0;
        EXPECT_EQ(blk_erase_blocks(h, c.count, record_position, &positions), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_TRUE(positions.empty());
        EXPECT_TRUE(log.calls("ioctl").empty());
        EXPECT_TRUE(log.calls("pwrite").empty());
        EXPECT_EQ(blk_write_close(h), 0);
        expect_zeroed(0, 0);
    }
}

TEST_F(Erasing, NoSizeIsTakenForANegativeNumber)
{
    // A size of 2^64 - 1024 bytes, which as a signed number would lie below
    // every position: the range of no blocks at 0 lies inside it.
    sandbox.add_file_partition("mmcblk0p9", "cache", MiB);
    ASSERT_EQ(blk_scan_partitions(), 1);
    blk_handle *h = blk_write_partition(blk_find_partition_by_name("cache"));
    ASSERT_NE(h, nullptr);
    h->size = UINT64_MAX - 1023;
    std::vector<int64_t> positions;
    SyscallLog log;
    EXPECT_EQ(blk_erase_blocks(h, 0, record_position, &positions), 0) << std::strerror(errno);
    EXPECT_EQ(positions, std::vector<int64_t>{0});
    EXPECT_TRUE(log.calls("ioctl").empty());
    EXPECT_EQ(blk_write_close(h), 0);
}

TEST_F(Erasing, TheEndOfALongCountedRangeIsNotCutTo32Bits)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 8192 blocks of 512 KiB are 4 GiB, 2^32: the range must not wrap to 0.
    // Sparse, with marks on either side of its end.
    const int64_t size = 4 * GiB + 4 * MiB;
    const std::string loop_node =
        sandbox.add_loop_partition("userdata", static_cast<uint64_t>(size)).node();
    std::vector<std::pair<int64_t, std::string>> marks;
    for (int64_t at : {int64_t(0), 2 * GiB, 4 * GiB - 4096, 4 * GiB, size - 4096})
        marks.emplace_back(at, vt::pattern(4096, static_cast<unsigned>(at / MiB) + 5));
    for (const auto &[at, bytes] : marks)
        vt::write_range(loop_node, static_cast<uint64_t>(at), bytes);
    ASSERT_EQ(blk_scan_partitions(), 1);
    blk_partition *p = blk_find_partition_by_name("userdata");

    blk_handle *h = blk_write_partition(p);
    std::vector<int64_t> positions;
    SyscallLog log;
    EXPECT_EQ(blk_erase_blocks(h, 8192, record_position, &positions), 4 * GiB);
    EXPECT_EQ(positions.size(), 257u);
    EXPECT_EQ(positions.back(), 4 * GiB);
    EXPECT_EQ(discards(log).size(), 256u);
    EXPECT_EQ(blk_write_close(h), 0);
    for (const auto &[at, bytes] : marks) {
        std::string now = vt::read_range(loop_node, static_cast<uint64_t>(at), 4096);
        EXPECT_EQ(now, at < 4 * GiB ? std::string(4096, '\0') : bytes) << "at " << at;
    }
}

TEST_F(Erasing, AShortLastStretchGetsVerifiedZerosOverExactlyItsOwnBytes)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 16 MiB and 256 KiB: one discard, then 256 KiB that is too short for
    // one and lies at 16 MiB, where the handle's position is not.
    blk_partition *p = loop_partition("cache", 16 * MiB + 256 * KiB);
    blk_handle *h = blk_write_partition(p);
    std::vector<int64_t> positions;
    SyscallLog log;
    StreamCapture err(2);
    EXPECT_EQ(blk_erase_blocks(h, -1, record_position, &positions), 16 * MiB + 256 * KiB);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 16 * MiB, 16 * MiB + 256 * KiB}));
    EXPECT_EQ(discards(log), (std::vector<std::pair<int64_t, int64_t>>{{0, 16 * MiB}}));
    auto writes = log.calls("pwrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 16 * MiB);
    EXPECT_EQ(writes[0].count, 256u * KiB);
    auto reads = log.calls("pread");
    ASSERT_EQ(reads.size(), 1u) << "the zeros are read back";
    EXPECT_EQ(reads[0].offset, 16 * MiB);
    EXPECT_EQ(reads[0].count, 256u * KiB);
    EXPECT_EQ(blk_write_close(h), 0);
    expect_zeroed(0, 16 * MiB + 256 * KiB);
}

TEST_F(Erasing, AShortStretchInsideAPartitionTouchesNothingAroundIt)
{
    VT_REQUIRE_LOOP_DEVICES();
    // A 1000 KiB partition (not a multiple of 512 KiB): from its second
    // block, 488 KiB remain, too short to discard; the first block and
    // nothing else must keep its bytes. They are the rest of the partition,
    // and its short last block: a count of blocks reaches them too.
    blk_partition *p = loop_partition("odd", 1000 * KiB);
    const std::string first = vt::pattern(kBlock, 6);
    std::memcpy(before_.data(), first.data(), kBlock);
    for (int count : {-1, 1}) {
        SCOPED_TRACE(count);
        blk_handle *h = blk_write_partition(p);
        ASSERT_EQ(blk_write_data(h, first.data(), kBlock), kBlock);
        SyscallLog log;
        EXPECT_EQ(blk_erase_blocks(h, count, nullptr, nullptr), 1000 * KiB);
        auto writes = log.calls("pwrite");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].offset, kBlock);
        EXPECT_EQ(writes[0].count, uint64_t(1000 * KiB - kBlock));
        // One block stepped over, the short one: the partition's end.
        EXPECT_EQ(blk_skip_blocks(h, 1), 1000 * KiB);
        EXPECT_EQ(blk_write_close(h), 0);
        EXPECT_EQ(log.calls("pwrite").size(), 1u);
        expect_zeroed(kBlock, 1000 * KiB);
        vt::write_range(node_, 0, before_);
    }

    // Erased from its start, the one stretch of 1000 KiB is long enough to
    // be discarded, for the rest of the partition or its two blocks.
    for (int count : {-1, 2}) {
        SCOPED_TRACE(count);
        blk_handle *h = blk_write_partition(p);
        SyscallLog log;
        EXPECT_EQ(devutils_erase_blocks(h, count), 1000 * KiB);
        EXPECT_EQ(discards(log), (std::vector<std::pair<int64_t, int64_t>>{{0, 1000 * KiB}}));
        EXPECT_EQ(blk_write_close(h), 0);
        expect_zeroed(0, 1000 * KiB);
        vt::write_range(node_, 0, before_);
    }
}

TEST_F(Erasing, AShortStretchReadBackThroughTheCacheLeavesWholeBlocksReadBackDirect)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 4096-byte sectors, and a partition listed at 16 MiB and 489 KiB: its
    // erase discards 16 MiB, then zero-fills the last 500736 bytes, no whole
    // number of sectors, which the device will not read back direct. The
    // whole blocks written after them still are.
    const int64_t size = 16 * MiB + 489 * KiB;
    const vt::LoopDevice &loop =
        sandbox.add_loop_partition("cache", 17 * MiB, {.read_only = false, .block_size = 4096});
    node_ = loop.node();
    before_ = vt::pattern(17 * MiB, 10);
    vt::write_range(node_, 0, before_);
    sandbox.set_listing("major minor  #blocks  name\n\n 7 0 " + std::to_string(size / KiB) + " " +
                        loop.kernel_name() + "\tcache\n");
    ASSERT_EQ(blk_scan_partitions(), 1);
    SyscallLog log;
    blk_handle *h = blk_write_partition(blk_find_partition_by_name("cache"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(blk_erase_blocks(h, -1, nullptr, nullptr), size);
    auto reads = log.calls("pread");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].fd, h->direct_fd);
    EXPECT_EQ(reads[0].result, -1) << "refused direct";
    EXPECT_EQ(reads[1].fd, h->fd);
    EXPECT_EQ(reads[1].offset, 16 * MiB);
    EXPECT_EQ(reads[1].count, uint64_t(size - 16 * MiB));

    log.clear();
    const std::string block = vt::pattern(kBlock, 11);
    ASSERT_EQ(blk_write_data(h, block.data(), kBlock), kBlock);
    reads = log.calls("pread");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_GE(reads[0].fd, 0);
    EXPECT_EQ(reads[0].fd, h->direct_fd);
    EXPECT_EQ(blk_write_close(h), 0);
    std::memcpy(before_.data(), block.data(), kBlock);
    expect_zeroed(kBlock, size);
}

TEST_F(Erasing, APartitionSmallerThanABlockIsOneVerifiedZeroBlock)
{
    VT_REQUIRE_LOOP_DEVICES();
    blk_partition *p = loop_partition("tiny", 256 * KiB);
    std::vector<int64_t> positions;
    SyscallLog log;
    EXPECT_EQ(devutils_erase_partition_progress(p, record_position, &positions), 0);
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 256 * KiB}));
    auto writes = log.calls("pwrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0);
    EXPECT_EQ(writes[0].count, 256u * KiB);
    EXPECT_EQ(log.calls("pread").size(), 1u);
    EXPECT_TRUE(discards(log).empty());
    expect_zeroed(0, 256 * KiB);
}

TEST_F(Erasing, ADeviceThatRefusesDiscardsIsReportedWithItsErrorNumber)
{
    // A regular file takes no discard requests (ENOTTY, 25).
    std::string node = sandbox.add_file_partition("mmcblk0p9", "cache", 32 * MiB);
    const std::string content = vt::pattern(64 * KiB, 7);
    vt::write_range(node, 0, content);
    ASSERT_EQ(blk_scan_partitions(), 1);
    blk_partition *p = blk_find_partition_by_name("cache");

    blk_handle *h = blk_write_partition(p);
    std::vector<int64_t> positions;
    StreamCapture err(2);
    errno = 0;
    EXPECT_EQ(blk_erase_blocks(h, -1, record_position, &positions), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(err.finish(), "blk: cache: erase error 25 at 0000000000000000 size 01000000\n");
    EXPECT_EQ(positions, (std::vector<int64_t>{0}));
    EXPECT_EQ(blk_write_close(h), 0);

    StreamCapture err2(2);
    errno = 0;
    EXPECT_EQ(devutils_erase_partition_progress(p, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(err2.finish(), "blk: cache: erase error 25 at 0000000000000000 size 01000000\n"
                             "devutils_erase_partition: error in erase\n");
    EXPECT_EQ(vt::read_range(node, 0, content.size()), content);
}

TEST_F(Erasing, AZeroFillThatFailsGivesTheWholePartitionEraseItsErrorNumber)
{
    // 256 KiB, zero-filled, on a file system that holds only 128 KiB: the
    // block write stops short (ENOSPC, 28), twice. The handle's close then
    // fails too (the block was given up), but the erase's cause is what the
    // whole-partition erase reports.
    ASSERT_EQ(mkdir("/tmp/small", 0755), 0);
    ASSERT_EQ(mount("varnel-small", "/tmp/small", "tmpfs", 0, "size=128k"), 0)
        << std::strerror(errno);
    struct Unmount {
        ~Unmount() { umount2("/tmp/small", MNT_DETACH); }
    } unmount;
    vt::write_file("/tmp/small/cache.img", "");
    ASSERT_EQ(truncate("/tmp/small/cache.img", 256 * KiB), 0);
    ASSERT_EQ(symlink("/tmp/small/cache.img", "/dev/block/mmcblk0p9"), 0);
    sandbox.add_listing_line("mmcblk0p9", "cache", 256);
    ASSERT_EQ(blk_scan_partitions(), 1);
    blk_partition *p = blk_find_partition_by_name("cache");
    const std::string failed = "blk: write error at 0x00000000 (No space left on device)\n"
                               "blk: write error at 0x00000000 (No space left on device)\n"
                               "blk: write_block failed at 0x00000000\n"
                               "blk: cache: erase error 28 at 0000000000000000 size 00040000\n";

    blk_handle *h = blk_write_partition(p);
    ASSERT_NE(h, nullptr);
    StreamCapture err(2);
    errno = 0;
    EXPECT_EQ(blk_erase_blocks(h, -1, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(blk_write_close(h), -1);
    EXPECT_EQ(err.finish(), failed);

    expect_failed_erase(ENOSPC, failed + "devutils_erase_partition: error in erase\n", {0});
}

TEST_F(Erasing, ADiscardRefusedPartWayLeavesTheStretchesBeforeItErased)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_partition("cache", 40 * MiB);
    const std::string old = vt::pattern(40 * MiB, 8);
    disk.set_contents(0, old);
    disk.fail_next_discard(20 * MiB);
    ASSERT_EQ(blk_scan_partitions(), 1);
    expect_failed_erase(EIO,
                        "blk: cache: erase error 5 at 0000000001000000 size 01000000\n"
                        "devutils_erase_partition: error in erase\n",
                        {0, 16 * MiB});
    EXPECT_EQ(disk.contents(0, 16 * MiB), std::string(16 * MiB, '\0'));
    EXPECT_TRUE(disk.contents(16 * MiB, 24 * MiB) == old.substr(16 * MiB))
        << "nothing after the refused stretch is erased";
}

TEST_F(Erasing, AWholePartitionEraseSaysWhichStepFailed)
{
    sandbox.add_listing_line("mmcblk0p9", "cache", 1024);  // no node
    ASSERT_EQ(blk_scan_partitions(), 1);
    int fds = vt::open_fd_count();
    StreamCapture err(2);
    EXPECT_EQ(devutils_erase_partition(blk_find_partition_by_name("cache")), -1);
    EXPECT_EQ(err.finish(), "devutils_erase_partition: error in open\n");
    EXPECT_EQ(vt::open_fd_count(), fds);
}

TEST_F(Erasing, AWholePartitionEraseWhoseCloseFailsSaysSoAfterErasing)
{
    // The fault disk needs what loop devices need. Its file is the
    // partition itself, so that the handle's close reaches it; 256 KiB, so
    // that the erase is a zero-filled block and no discard.
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_file_partition("mmcblk0p9", "cache", 256 * KiB);
    disk.set_contents(0, vt::pattern(256 * KiB, 9));
    ASSERT_EQ(blk_scan_partitions(), 1);
    disk.fail_next_flush(EDQUOT);
    expect_failed_erase(EDQUOT, "devutils_erase_partition: error in close\n", {0, 256 * KiB});
    EXPECT_EQ(disk.armed_faults(), 0u);
    EXPECT_TRUE(disk.contents(0, 256 * KiB) == std::string(256 * KiB, '\0'));
}

TEST_F(Erasing, TheWriteStartIsWhereTheCallerSays)
{
    EXPECT_EQ(blk_find_write_start(nullptr, 123456), 123456);
    EXPECT_EQ(devutils_find_write_start(nullptr, -1), -1);
}

}  // namespace
