// SPDX-License-Identifier: Apache-2.0
// Partition handles, buffered reading and verified writing, on partitions
// that are files or loop devices in the sandbox; the transfers are seen in
// the calls the library makes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "host/listing.h"
#include "io/handle.h"
#include "pattern.h"
#include "sandbox.h"
#include "syscall_log.h"
#include "varnel.h"

namespace {

using vt::StreamCapture;
using vt::SyscallLog;

// 512 KiB, the I/O block of a partition at least that large; a smaller partition is one block of
// its own size. The positions in the expected messages follow from it: the second block starts at
// 0x00080000, the third at 0x00100000.
constexpr uint32_t kBlock = 524288;

class Handles : public vt::SandboxTest {
protected:
    // Scans the listing afresh, so it must be called after the partition is in the listing. It
    // returns a value, which rules out the ASSERT macros: a name that is not found is recorded as
    // a failure and nullptr still goes back to the caller.
    blk_partition *scan_and_find(const char *name)
    {
        EXPECT_GT(blk_scan_partitions(), 0);
        blk_partition *p = blk_find_partition_by_name(name);
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    // A partition that is a file holding `content` (zeros up to `size`).
    blk_partition *file_partition(const char *name, uint64_t size, const std::string &content = "")
    {
        // The node is named "sd" plus the partition's name, the same rule device() uses to find
        // the file again. The content goes in before the scan, so the record describes a file that
        // is already filled.
        std::string path = sandbox.add_file_partition(std::string("sd") + name, name, size);
        if (!content.empty())
            vt::write_range(path, 0, content);
        return scan_and_find(name);
    }
    std::string device(const char *name) { return std::string("/dev/block/sd") + name; }
};

TEST_F(Handles, OpenFailuresReleaseEverythingAndSayWhy)
{
    sandbox.add_listing_line("sdmissing", "missing", 1024);
    sandbox.add_listing_line("sdempty", "empty", 0);
    // "/dev/block/" has 11 characters, so with these 60 the path has the 71 that the message
    // reports. Cut to fit 64 bytes, it would keep 11 + 52 = 63 characters and a terminator. A file
    // of exactly that name is created below, so a handle opened on the cut path would succeed and
    // be noticed.
    std::string long_kernel(60, 'k');
    sandbox.add_listing_line(long_kernel, "long", 1024);
    vt::write_file("/dev/block/" + long_kernel.substr(0, 52), "");  // what the cut path would name
    // A record that a rescan emptied: its partition is listed no more,
    // though its node is still there.
    const std::string listed = vt::read_file("/proc/partitions");
    // The listing was saved before this partition was added, so putting it back drops "gone" alone
    // and the count falls from 4 to 3. The pointer taken in between stays usable as an argument,
    // but now leads to an emptied record.
    sandbox.add_file_partition("sdgone", "gone", 1 << 20);
    ASSERT_EQ(blk_scan_partitions(), 4);
    blk_partition *gone = blk_find_partition_by_name("gone");
    sandbox.set_listing(listed);
    ASSERT_EQ(blk_scan_partitions(), 3);

    struct Case {
        const char *name;
        int error;
        // Whether the failure comes from open itself. Only "missing" gets that far; the others
        // must be refused from the record or the path before any system call is made on a node.
        bool opens;
        std::string printed;
        blk_partition *record = nullptr;  // when the name finds it no more
    } cases[] = {
        {"missing", ENOENT, true, ""},
        {"empty", EINVAL, false, ""},
        {"long", ENAMETOOLONG, false, "blk: device_name buffer overflow: 71 > 64 char limit"},
        {"gone", ENODEV, false, "", gone},
    };
    using Open = blk_handle *(*)(blk_partition *);
    // All four ways of opening share one signature and must fail alike, so the front's functions
    // are held to the same errno, the same output and the same number of open calls as the
    // library's own.
    for (Open open_handle : {blk_read_partition, blk_write_partition, devutils_read_partition,
                             devutils_write_partition}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Counted before the capture starts and compared after finish(), so that descriptors
            // the capture may hold for itself do not enter into the comparison.
            int fds = vt::open_fd_count();
            SyscallLog log;
            StreamCapture err(2);
            errno = 0;
            EXPECT_EQ(open_handle(c.record ? c.record : blk_find_partition_by_name(c.name)),
                      nullptr);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(err.finish(), c.printed);
            EXPECT_EQ(log.calls("open").size(), c.opens ? 1u : 0u);
            EXPECT_EQ(vt::open_fd_count(), fds);
        }
        errno = 0;
        // A null partition gives EINVAL, unlike the emptied record above, which is a valid pointer
        // and gives ENODEV.
        EXPECT_EQ(open_handle(nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(Handles, ReadAndWriteHandlesOpenTogetherEachWithItsOwn)
{
    blk_partition *p = file_partition("misc", 1 << 20);
    SyscallLog log;
    blk_handle *r = blk_read_partition(p);
    blk_handle *w = blk_write_partition(p);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(r->partition, p);
    EXPECT_EQ(w->partition, p);
    // The same field runs in two senses. In a read handle it is the place of the next byte to hand
    // out, so kBlock means that all is used up and the next read must fetch. In a write handle it
    // is the number of bytes waiting, so 0 means there is nothing to flush.
    EXPECT_EQ(r->buffer_pos, kBlock) << "a new read handle has nothing buffered";
    EXPECT_EQ(w->buffer_pos, 0u) << "a new write handle has nothing waiting";
    EXPECT_NE(r->fd, w->fd);
    EXPECT_NE(r->buffer, w->buffer);

    auto opens = log.calls("open");
    // At least two, not exactly two: a write handle may open a further descriptor for reading
    // back, as the loop device tests below show. The first two entries are still the read handle's
    // and the write handle's, in the order of the calls.
    ASSERT_GE(opens.size(), 2u);
    EXPECT_EQ(opens[0].path, device("misc"));
    EXPECT_EQ(opens[0].request & O_ACCMODE, static_cast<unsigned long>(O_RDONLY));
    EXPECT_EQ(opens[1].path, device("misc"));
    // The mask leaves other flags free but pins the access mode and O_DSYNC, with which a write
    // returns once its data has been passed on to the device. Read access is needed besides write
    // access because written blocks are read again.
    EXPECT_EQ(opens[1].request & (O_ACCMODE | O_DSYNC),
              static_cast<unsigned long>(O_RDWR | O_DSYNC));
    // O_CREAT would leave a plain file where a device node is missing, and O_TRUNC would empty a
    // partition that is a file, so neither may be set.
    EXPECT_EQ(opens[1].request & (O_CREAT | O_TRUNC), 0u);

    blk_read_close(r);
    EXPECT_EQ(blk_write_close(w), 0);
}

TEST_F(Handles, ClosingReleasesEveryDescriptor)
{
    blk_partition *p = file_partition("misc", 1 << 20);
    int fds = vt::open_fd_count();
    // Handles of all four kinds are opened and closed in each round, so one descriptor kept by any
    // of them would leave the count higher by three at the end.
    for (int i = 0; i < 3; i++) {
        blk_read_close(blk_read_partition(p));
        EXPECT_EQ(blk_write_close(blk_write_partition(p)), 0);
        devutils_read_close(devutils_read_partition(p));
        EXPECT_EQ(devutils_write_close(devutils_write_partition(p)), 0);
    }
    EXPECT_EQ(vt::open_fd_count(), fds);
    // Closing a null read handle is allowed and does nothing. The thread test below leans on this
    // when an open fails.
    blk_read_close(nullptr);
}

TEST_F(Handles, OpenHandlesWorkOnWhenARescanEmptiesTheirRecord)
{
    const std::string data = vt::pattern(1 << 20, 17);
    blk_partition *p = file_partition("misc", 1 << 20, data);
    blk_handle *r = blk_read_partition(p);
    blk_handle *w = blk_write_partition(p);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    // An empty listing leaves no partitions, so the scan returns 0 and the record behind p is
    // emptied while both handles are still open.
    sandbox.set_listing("");
    ASSERT_EQ(blk_scan_partitions(), 0);

    // Each goes on with the node it opened and the size it was opened with.
    std::string got(6144, '\0');
    // The read comes before the write handle is closed, because that close replaces the whole
    // first block, these 6144 bytes included.
    EXPECT_EQ(blk_read_data(r, got.data(), 6144), 6144);
    EXPECT_EQ(got, data.substr(0, 6144));
    blk_read_close(r);
    const std::string update = vt::pattern(6144, 18);
    StreamCapture err(2);
    EXPECT_EQ(blk_write_data(w, update.data(), 6144), 6144);
    EXPECT_EQ(blk_write_close(w), 0);
    EXPECT_EQ(err.finish(), "");
    // The close writes the full block: 6144 new bytes and 518144 zeros over what the file held
    // there. That this works shows the handle took both its block size and the partition's size
    // from the time of opening, not from the emptied record.
    EXPECT_TRUE(vt::read_range(device("misc"), 0, kBlock) ==
                update + std::string(kBlock - 6144, '\0'));
    // While no new handle can be had on it.
    errno = 0;
    EXPECT_EQ(blk_read_partition(p), nullptr);
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(Handles, ACallAHandleCannotServeIsRefusedAndTransfersNothing)
{
    blk_partition *p = file_partition("misc", 1 << 20, vt::pattern(1 << 20, 19));
    const std::string before = vt::read_file(device("misc"));
    struct Case {
        const char *what;
        bool writable;  // the kind of handle the call is given
        // A plain function pointer, so the lambdas can capture nothing and must return exactly
        // int64_t. The read and write calls give an int and need the return type spelled out; the
        // erase call has the right type already.
        int64_t (*call)(blk_handle *, char *);
        int error;
    } cases[] = {
        {"a read on a write handle", true,
         [](blk_handle *h, char *b) -> int64_t { return blk_read_data(h, b, 16); }, EBADF},
        {"a read on a write handle, through the front", true,
         [](blk_handle *h, char *b) -> int64_t { return devutils_read_data(h, b, 16); }, EBADF},
        {"a write on a read handle", false,
         [](blk_handle *h, char *b) -> int64_t { return blk_write_data(h, b, 16); }, EBADF},
        {"an erase on a read handle", false,
         [](blk_handle *h, char *) { return blk_erase_blocks(h, -1, nullptr, nullptr); }, EBADF},
        // The count of bytes taken could not be returned: none is taken.
        {"a write of more than INT_MAX bytes", true,
         [](blk_handle *h, char *b) -> int64_t {
             // The cast makes the addition unsigned; in int it would overflow. The result,
             // 2147483648, is far more than the 16 bytes behind the pointer, so the call has to be
             // refused before a single byte is looked at.
             return blk_write_data(h, b, static_cast<unsigned>(INT_MAX) + 1);
         },
         EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        blk_handle *h = c.writable ? blk_write_partition(p) : blk_read_partition(p);
        ASSERT_NE(h, nullptr);
        char bytes[16] = {};
        // Started after the handle is opened and read after it is closed, so the three empty lists
        // below cover the refused call and the close together. A byte wrongly taken into the
        // buffer would show as a pwrite from the close.
        SyscallLog log;
        StreamCapture err(2);
        errno = 0;
        EXPECT_EQ(c.call(h, bytes), -1);
        EXPECT_EQ(errno, c.error);
        // The handle is as it was, with nothing waiting in it.
        if (c.writable)
            EXPECT_EQ(blk_write_close(h), 0);
        else
            blk_read_close(h);
        EXPECT_EQ(err.finish(), "");
        EXPECT_TRUE(log.calls("pread").empty());
        EXPECT_TRUE(log.calls("pwrite").empty());
        EXPECT_TRUE(log.calls("ioctl").empty());
    }
    // One comparison after the last case is enough, since nothing in the loop is meant to change
    // the partition and a change made by any case would still be there.
    EXPECT_TRUE(vt::read_file(device("misc")) == before);
}

TEST_F(Handles, HandlesOnTwoPartitionsInTwoThreadsShareNoMemory)
{
    // Whole blocks of 512 KiB: the memory that handles keep between them.
    // Each thread opens, writes, closes and reads back on its own partition,
    // again and again, while the other does the same; memory handed to both
    // at once shows within a few thousand cycles.
    constexpr int kCycles = 10000;
    // Each thread works on its own Job and touches no other. The main thread fills both before the
    // threads start and reads the results after joining them, so no lock is needed.
    struct Job {
        blk_partition *p;
        std::string data[2];
        int cycles = 0;
        std::string failure;
    } jobs[2];
    const char *names[2] = {"misc", "cache"};
    for (unsigned i = 0; i < 2; i++) {
        jobs[i].p = file_partition(names[i], 1 << 20);
        // Seeds 30 and 31 go to the first job, 32 and 33 to the second, so all four patterns come
        // from different seeds. Bytes that came from the other thread, or from the same thread's
        // cycle before, therefore do not match what is expected.
        jobs[i].data[0] = vt::pattern(6144, 30 + 2 * i);
        jobs[i].data[1] = vt::pattern(6144, 31 + 2 * i);
    }
    auto run = [](void *arg) -> void * {
        auto *job = static_cast<Job *>(arg);
        std::string got(6144, '\0');
        // The counter moves on after a complete cycle, and a break leaves it at the one that
        // failed. That is why the check at the end can print it as the failing cycle and also
        // compare it with kCycles.
        for (; job->cycles < kCycles; job->cycles++) {
            const std::string &data = job->data[job->cycles % 2];
            // The close belongs to the write: 6144 bytes do not fill a block, so they reach the
            // partition when the handle is closed. The read below must come after that, and opens
            // a new handle so that it has no old buffer to read from.
            blk_handle *w = blk_write_partition(job->p);
            if (!w || blk_write_data(w, data.data(), 6144) != 6144 || blk_write_close(w) != 0) {
                job->failure = "writing failed: " + std::string(std::strerror(errno));
                break;
            }
            blk_handle *r = blk_read_partition(job->p);
            int n = r ? blk_read_data(r, got.data(), 6144) : -1;
            // Closed before the result is judged, so that both ways out of the loop leave the
            // handle released. When the open failed, r is null, which blk_read_close accepts.
            blk_read_close(r);
            if (n != 6144 || got != data) {
                job->failure = n != 6144 ? "reading failed" : "read back other bytes";
                break;
            }
        }
        return nullptr;
    };
    pthread_t threads[2];
    for (unsigned i = 0; i < 2; i++)
        ASSERT_EQ(pthread_create(&threads[i], nullptr, run, &jobs[i]), 0);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    for (const Job &job : jobs) {
        SCOPED_TRACE(job.p->name);
        EXPECT_EQ(job.failure, "") << "in cycle " << job.cycles;
        EXPECT_EQ(job.cycles, kCycles);
    }
}

// ---- reading ----

class Reading : public Handles {};

TEST_F(Reading, APartialBlockIsReadOnceIntoTheBufferAndServesTheNextCall)
{
    const std::string data = vt::pattern(1 << 20, 1);
    blk_partition *p = file_partition("misc", 1 << 20, data);
    blk_handle *h = blk_read_partition(p);
    ASSERT_NE(h, nullptr);
    std::string got(6144, '\0');

    SyscallLog log;
    // For 6144 bytes the handle fetches the whole block of 524288 into its own buffer and copies
    // out the first part. The pread must therefore show the handle's buffer and the full count,
    // not the caller's memory and 6144.
    ASSERT_EQ(blk_read_data(h, got.data(), 6144), 6144);
    auto reads = log.calls("pread");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].buffer, h->buffer);
    EXPECT_EQ(reads[0].count, kBlock);
    EXPECT_EQ(reads[0].offset, 0);
    EXPECT_EQ(got, data.substr(0, 6144));

    log.clear();
    // The second call goes through the front but uses the same handle, so it carries on at byte
    // 6144 and is served from memory up to 12287. Calls of both families can be mixed on one
    // handle without losing the position.
    ASSERT_EQ(devutils_read_data(h, got.data(), 6144), 6144);
    EXPECT_TRUE(log.calls("pread").empty());
    EXPECT_EQ(got, data.substr(6144, 6144));
    blk_read_close(h);
}

TEST_F(Reading, WholeBlocksGoStraightIntoTheCallersMemory)
{
    const std::string data = vt::pattern(4 << 20, 2);
    blk_partition *p = file_partition("data", 4 << 20, data);

    // From a new handle: two blocks straight in, then one into the buffer.
    blk_handle *h = blk_read_partition(p);
    std::string got(2 * kBlock + 10, '\0');
    SyscallLog log;
    ASSERT_EQ(blk_read_data(h, got.data(), static_cast<int>(got.size())),
              static_cast<int>(got.size()));
    auto reads = log.calls("pread");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].buffer, got.data());
    EXPECT_EQ(reads[1].buffer, got.data() + kBlock);
    EXPECT_EQ(reads[2].buffer, h->buffer);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(reads[i].offset, int64_t(i) * kBlock);
        EXPECT_EQ(reads[i].count, kBlock);
    }
    EXPECT_EQ(got, data.substr(0, got.size()));
    blk_read_close(h);

    // 10 bytes, then two blocks: the rest of the buffer, one block straight
    // in, then the buffer again for the last 10 bytes.
    h = blk_read_partition(p);
    std::string first(10, '\0');
    ASSERT_EQ(blk_read_data(h, first.data(), 10), 10);
    log.clear();
    // The request is for 1048576 bytes while 524278 are left in the buffer. Those come first, then
    // one whole block goes straight to got + 524278, and the 10 bytes still missing make the
    // handle fetch the third block into its buffer. Two preads are therefore enough.
    got.assign(2 * kBlock, '\0');
    ASSERT_EQ(blk_read_data(h, got.data(), static_cast<int>(got.size())),
              static_cast<int>(got.size()));
    reads = log.calls("pread");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].buffer, got.data() + kBlock - 10);
    EXPECT_EQ(reads[0].offset, int64_t(kBlock));
    EXPECT_EQ(reads[1].buffer, h->buffer);
    EXPECT_EQ(reads[1].offset, int64_t(2) * kBlock);
    EXPECT_EQ(first + got, data.substr(0, 2 * kBlock + 10));
    blk_read_close(h);
}

TEST_F(Reading, NothingIsReadForNoBytes)
{
    blk_partition *p = file_partition("misc", 1 << 20);
    blk_handle *h = blk_read_partition(p);
    // Started after the open, and checked with no name given, so it shows that a count of zero or
    // less makes no system call of any of the logged kinds. The result is 0, not an error, even
    // for the negative count.
    SyscallLog log;
    char byte;
    EXPECT_EQ(blk_read_data(h, &byte, 0), 0);
    EXPECT_EQ(blk_read_data(h, &byte, -5), 0);
    EXPECT_TRUE(log.calls().empty());
    blk_read_close(h);
}

TEST_F(Reading, PastTheEndIsAReadErrorAtTheBlockNotReadInFull)
{
    // 1000 KiB: the second block has only 499712 bytes, which are read; the
    // block after them lies past the end, however little of it is asked for.
    const std::string data = vt::pattern(1024000, 3);
    blk_partition *p = file_partition("odd", 1024000, data);
    // The first length asks for 1048576 bytes, 24576 more than there are; the second for a single
    // byte more. Both must fail at 0x000fa000, which is 1024000, the partition's end, and not at
    // the start of the last block.
    for (int length : {int(2 * kBlock), 1024001}) {
        SCOPED_TRACE(length);
        blk_handle *h = blk_read_partition(p);
        std::string got(static_cast<size_t>(length), '\0');
        StreamCapture err(2);
        errno = 0;
        EXPECT_EQ(blk_read_data(h, got.data(), length), -1);
        EXPECT_EQ(errno, ENODATA);
        EXPECT_EQ(err.finish(), "blk: read error at 0x000fa000 (No data available)\n");
        // The call returns -1, yet what was read before the error is already in the caller's
        // memory. A caller learns from the result only that the request failed, not how much
        // arrived.
        EXPECT_TRUE(got.substr(0, 1024000) == data);
        blk_read_close(h);
    }
}

TEST_F(Reading, APartitionThatEndsInsideABlockIsReadToItsEnd)
{
    // 1000 KiB: a block of 512 KiB, then a short last one of 499712 bytes,
    // read as a block of its own: straight into the caller's memory when
    // the caller asks for all of it, into the buffer's end when not.
    constexpr uint32_t kSize = 1024000, kLast = kSize - kBlock;
    const std::string data = vt::pattern(kSize, 26);
    blk_partition *p = file_partition("odd", kSize, data);
    // One expected pread. An offset into the caller's memory stands for a direct transfer; -1 says
    // that the block passes through the handle's buffer.
    struct Read {
        int64_t offset;
        uint32_t count;
        int64_t into;  // where in the caller's memory; -1 for the buffer
    };
    // In the second case 10 bytes come out of the buffered first block; the next call drains its
    // other 524278, and exactly 499712 are still wanted, a whole last block, so it is read direct.
    // In the third, 10 bytes of the last block are wanted first, so it goes to the buffer, which
    // then serves the other 499702 without a pread.
    struct Case {
        const char *what;
        std::vector<int> lengths;  // read in turn
        std::vector<Read> reads;
    } cases[] = {
        {"all at once", {int(kSize)}, {{0, kBlock, 0}, {kBlock, kLast, kBlock}}},
        {"10 bytes, then the rest",
         {10, int(kSize - 10)},
         {{0, kBlock, -1}, {kBlock, kLast, kBlock}}},
        {"a block and 10 bytes, then the rest",
         {int(kBlock + 10), int(kLast - 10)},
         {{0, kBlock, 0}, {kBlock, kLast, -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        blk_handle *h = blk_read_partition(p);
        ASSERT_NE(h, nullptr);
        std::string got(kSize, '\0');
        SyscallLog log;
        int done = 0;
        for (int length : c.lengths) {
            ASSERT_EQ(blk_read_data(h, got.data() + done, length), length);
            done += length;
        }
        auto reads = log.calls("pread");
        ASSERT_EQ(reads.size(), c.reads.size());
        for (size_t i = 0; i < reads.size(); i++) {
            EXPECT_EQ(reads[i].offset, c.reads[i].offset);
            EXPECT_EQ(reads[i].count, c.reads[i].count);
            // The buffer holds the short block at its end.
            const void *into =
                c.reads[i].into < 0
                    ? static_cast<const void *>(h->buffer + kBlock - c.reads[i].count)
                    : got.data() + c.reads[i].into;
            EXPECT_EQ(reads[i].buffer, into) << "read " << i;
        }
        EXPECT_TRUE(got == data);

        // Nothing is left to read, and nothing is read past the end.
        log.clear();
        StreamCapture err(2);
        char byte;
        errno = 0;
        // The handle knows its partition's end and refuses without asking the device, hence the
        // empty pread list. The position in the message is the end itself, whichever way the last
        // block was read before.
        EXPECT_EQ(blk_read_data(h, &byte, 1), -1);
        EXPECT_EQ(errno, ENODATA);
        EXPECT_EQ(err.finish(), "blk: read error at 0x000fa000 (No data available)\n");
        EXPECT_TRUE(log.calls("pread").empty());
        blk_read_close(h);
    }
}

TEST_F(Reading, AHandleKeepsItsBlockSizeWhenARescanChangesIt)
{
    // 100 KiB, then relisted at 2 MiB: the record's I/O block grows from
    // 102400 to 524288, the handle's buffer does not.
    std::string path = sandbox.add_file_partition("sdmisc", "misc", 2 << 20);
    const std::string data = vt::pattern(2 << 20, 4);
    vt::write_range(path, 0, data);
    // The listing says 100 KiB although the file behind it holds 2 MiB. A transfer of more than
    // 102400 bytes would thus succeed on the file, and it takes the counts and the final
    // comparison to notice it.
    sandbox.set_listing("major minor  #blocks  name\n\n 179 1 100 sdmisc\tmisc\n");
    blk_partition *p = scan_and_find("misc");
    blk_handle *r = blk_read_partition(p);
    blk_handle *w = blk_write_partition(p);
    sandbox.set_listing("major minor  #blocks  name\n\n 179 1 2048 sdmisc\tmisc\n");
    // The rescan must find the same record again, now with a larger I/O block. Had it made a new
    // one, the handles would still point at the old and the test would prove nothing about them.
    ASSERT_EQ(scan_and_find("misc"), p);
    ASSERT_EQ(p->io_buffer_size, kBlock);

    SyscallLog log;
    std::string got(3 * 1000, '\0');
    ASSERT_EQ(blk_read_data(r, got.data(), static_cast<int>(got.size())),
              static_cast<int>(got.size()));
    EXPECT_EQ(got, data.substr(0, got.size()));
    for (const vt::Syscall &c : log.calls("pread"))
        EXPECT_EQ(c.count, 102400u);
    // By the handle's own measure this is one whole block, so it can go out during the call.
    // Measured by the record's new size it would be a partial block of 524288, written with zeros
    // over the 102400 bytes checked last.
    const std::string update = vt::pattern(102400, 5);
    ASSERT_EQ(blk_write_data(w, update.data(), 102400), 102400);
    for (const vt::Syscall &c : log.calls("pwrite"))
        EXPECT_EQ(c.count, 102400u);
    EXPECT_EQ(blk_write_close(w), 0);
    blk_read_close(r);
    EXPECT_EQ(vt::read_range(path, 0, 102400), update);
    EXPECT_EQ(vt::read_range(path, 102400, 102400), data.substr(102400, 102400));
}

// ---- writing ----

class Writing : public Handles {};

TEST_F(Writing, APartialBlockWaitsForTheCloseAndGoesOutPaddedWithZeros)
{
    blk_partition *p = file_partition("misc", 1 << 20, vt::pattern(1 << 20, 6));
    const std::string old_second = vt::read_range(device("misc"), kBlock, kBlock);
    const std::string data = vt::pattern(6144, 7);
    blk_handle *h = blk_write_partition(p);

    SyscallLog log;
    ASSERT_EQ(blk_write_data(h, data.data(), 6144), 6144);
    EXPECT_TRUE(log.calls("pwrite").empty());
    // The old content of the block is not fetched to fill the gap: a block written in part loses
    // what it held after the new bytes. The check at the end expects 6144 bytes of data followed
    // by 518144 zeros.
    EXPECT_TRUE(log.calls("pread").empty());

    StreamCapture err(2);
    EXPECT_EQ(blk_write_close(h), 0);
    EXPECT_EQ(err.finish(), "");
    auto writes = log.calls("pwrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0);
    EXPECT_EQ(writes[0].count, kBlock);
    auto reads = log.calls("pread");
    // The one pread of the whole stream is the verification after the write, with the same offset
    // and the same full count, so the zero padding is verified along with the data.
    ASSERT_EQ(reads.size(), 1u) << "each block is read back once";
    EXPECT_EQ(reads[0].offset, 0);
    EXPECT_EQ(reads[0].count, kBlock);

    EXPECT_EQ(vt::read_range(device("misc"), 0, kBlock), data + std::string(kBlock - 6144, '\0'));
    EXPECT_EQ(vt::read_range(device("misc"), kBlock, kBlock), old_second);
}

TEST_F(Writing, AWriteHandleClosedAsAReadHandleStillWritesWhatWaits)
{
    blk_partition *p = file_partition("misc", 1 << 20);
    using Close = void (*)(blk_handle *);
    for (Close close_handle : {blk_read_close, devutils_read_close}) {
        // Filled again for each close function, as the round before left zeros in the first block.
        // Without this the second round could not tell a padded write from leftover zeros.
        vt::write_range(device("misc"), 0, vt::pattern(1 << 20, 15));
        const std::string old_second = vt::read_range(device("misc"), kBlock, kBlock);
        const std::string data = vt::pattern(6144, 16);
        int fds = vt::open_fd_count();
        blk_handle *h = blk_write_partition(p);
        ASSERT_EQ(blk_write_data(h, data.data(), 6144), 6144);
        SyscallLog log;
        StreamCapture err(2);
        // These closes return nothing, so errno and the messages are the signs a caller could get.
        // A write that went well must leave errno at 0 and print nothing.
        errno = 0;
        close_handle(h);
        EXPECT_EQ(err.finish(), "");
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(log.calls("pwrite").size(), 1u);
        EXPECT_EQ(log.calls("pread").size(), 1u) << "the block is read back";
        EXPECT_EQ(vt::open_fd_count(), fds);
        EXPECT_TRUE(vt::read_range(device("misc"), 0, kBlock) ==
                    data + std::string(kBlock - 6144, '\0'));
        EXPECT_TRUE(vt::read_range(device("misc"), kBlock, kBlock) == old_second);
    }
}

TEST_F(Writing, AWholeBlockGoesStraightFromTheCallersMemory)
{
    blk_partition *p = file_partition("misc", 1 << 20);
    const std::string data = vt::pattern(kBlock, 8);
    blk_handle *h = blk_write_partition(p);
    SyscallLog log;
    ASSERT_EQ(blk_write_data(h, data.data(), kBlock), static_cast<int>(kBlock));
    auto writes = log.calls("pwrite");
    ASSERT_EQ(writes.size(), 1u);
    // Equal addresses show that the block was not copied through the handle's buffer first. This
    // shortcut needs an empty buffer and a full block from the caller; the next test covers a
    // buffer that is not empty.
    EXPECT_EQ(writes[0].buffer, data.data());
    EXPECT_EQ(writes[0].offset, 0);
    log.clear();
    EXPECT_EQ(blk_write_close(h), 0);
    EXPECT_TRUE(log.calls("pwrite").empty()) << "nothing waits after a whole block";
    EXPECT_EQ(vt::read_range(device("misc"), 0, kBlock), data);
}

TEST_F(Writing, BytesThatDoNotFillABlockAreCarriedIntoTheNext)
{
    blk_partition *p = file_partition("misc", 1 << 20);
    const std::string data = vt::pattern(kBlock + 10, 9);
    blk_handle *h = blk_write_partition(p);
    SyscallLog log;
    ASSERT_EQ(blk_write_data(h, data.data(), 10), 10);
    // With 10 bytes waiting, the first 524278 of this call complete the buffered block and the
    // last 10 stay behind. Though the call brings a whole block's worth, the block has to leave
    // from the handle's buffer, because its first 10 bytes are there.
    ASSERT_EQ(devutils_write_data(h, data.data() + 10, kBlock), static_cast<int>(kBlock));
    auto writes = log.calls("pwrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].buffer, h->buffer);
    EXPECT_EQ(writes[0].offset, 0);
    EXPECT_EQ(h->buffer_pos, 10u);
    log.clear();
    EXPECT_EQ(blk_write_close(h), 0);
    writes = log.calls("pwrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, int64_t(kBlock));
    EXPECT_EQ(vt::read_range(device("misc"), 0, 1 << 20), data + std::string(kBlock - 10, '\0'));
}

TEST_F(Writing, PastTheEndTheBlockFailsTwiceAndNothingMoreIsWritten)
{
    blk_partition *p = file_partition("misc", 1 << 20);
    const std::string data = vt::pattern(3 * kBlock, 10);
    blk_handle *h = blk_write_partition(p);
    StreamCapture err(2);
    errno = 0;
    // Two blocks fit in the 1 MiB and are written; the third starts at 0x00100000, is tried twice
    // and given up. The result is -1 and not the 1048576 bytes that did arrive, so a caller cannot
    // learn from it how far the data got.
    EXPECT_EQ(blk_write_data(h, data.data(), 3 * kBlock), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(err.finish(), "blk: write error at 0x00100000 (No space left on device)\n"
                            "blk: write error at 0x00100000 (No space left on device)\n"
                            "blk: write_block failed at 0x00100000\n");
    struct stat st;
    ASSERT_EQ(stat(device("misc").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20) << "a partition that is a file does not grow";

    SyscallLog log;
    // ENOSPC was reported once, for the block that failed. From then on the handle answers EIO,
    // even for 10 bytes that would merely wait in the buffer, and its close returns -1 without
    // writing.
    EXPECT_EQ(blk_write_data(h, data.data(), 10), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(blk_write_close(h), -1);
    EXPECT_TRUE(log.calls("pwrite").empty());
    EXPECT_EQ(vt::read_range(device("misc"), 0, 2 * kBlock), data.substr(0, 2 * kBlock));
}

TEST_F(Writing, APartitionThatEndsInsideABlockIsWrittenToItsEndAndNoFurther)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 1000 KiB: a block of 512 KiB, then a short last one of 499712 bytes,
    // written, read back from the device and compared as every block is,
    // and padded only up to the partition's end.
    constexpr uint32_t kSize = 1024000, kLast = kSize - kBlock;
    const vt::LoopDevice &loop = sandbox.add_loop_partition("odd", kSize);
    blk_partition *p = scan_and_find("odd");
    const std::string data = vt::pattern(kSize + 1, 27);
    const std::string failed = "blk: write error at 0x000fa000 (No space left on device)\n"
                               "blk: write error at 0x000fa000 (No space left on device)\n"
                               "blk: write_block failed at 0x000fa000\n";
    struct Case {
        const char *what;
        // For {10, kSize - 10} the second call fills up the buffered block with 524278 bytes,
        // which leaves exactly 499712: a complete last block, taken straight from the caller. With
        // kBlock + 6144 the last 6144 bytes wait, and the close adds 493568 zeros to reach the
        // end.
        std::vector<uint32_t> lengths;  // written in turn, each taken whole
        bool last_from_caller;          // the short block, straight from the caller's memory
        int closed;
        int error;
        std::string printed;
    } cases[] = {
        {"all at once", {kSize}, true, 0, 0, ""},
        {"10 bytes, then the rest", {10, kSize - 10}, true, 0, 0, ""},
        {"a block and 6144 bytes, padded by the close", {kBlock + 6144}, false, 0, 0, ""},
        // The byte waits for a block past the end, which the close cannot
        // write.
        {"one byte past the end", {kSize + 1}, true, -1, ENOSPC, failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_range(loop.node(), 0, vt::pattern(kSize, 28));
        SyscallLog log;
        blk_handle *h = blk_write_partition(p);
        ASSERT_NE(h, nullptr);
        // Kept aside because the handle is closed before the writes are examined, and h may not be
        // read after that.
        const void *buffer = h->buffer;
        StreamCapture err(2);
        uint32_t done = 0;
        for (uint32_t length : c.lengths) {
            // Even the length one byte beyond the end is reported as taken in full, since the
            // extra byte just goes into the buffer. The error comes out of the close, so the
            // result of a write call alone does not tell that all the data fitted.
            ASSERT_EQ(blk_write_data(h, data.data() + done, length), static_cast<int>(length));
            done += length;
        }
        errno = 0;
        EXPECT_EQ(blk_write_close(h), c.closed);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(err.finish(), c.printed);

        auto writes = log.calls("pwrite");
        // Two in the failing case as well: a block past the end is refused by the library itself,
        // and neither of its two attempts reaches pwrite.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].offset, 0);
        EXPECT_EQ(writes[0].count, kBlock);
        EXPECT_EQ(writes[1].offset, int64_t(kBlock));
        EXPECT_EQ(writes[1].count, kLast);
        // A short block that is being written lies at the buffer's start, unlike a short block
        // that was read, which lies at its end.
        EXPECT_EQ(writes[1].buffer, c.last_from_caller ? data.data() + kBlock : buffer);
        int direct_fd = -1;
        for (const vt::Syscall &o : log.calls("open"))
            if (o.request & O_DIRECT)
                direct_fd = static_cast<int>(o.result);
        auto reads = log.calls("pread");
        ASSERT_EQ(reads.size(), 2u) << "each block is read back once";
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(reads[i].fd, direct_fd);
            EXPECT_EQ(reads[i].offset, writes[i].offset);
            EXPECT_EQ(reads[i].count, writes[i].count);
        }
        // What the partition should keep of the data: 530432 bytes when the close pads, and
        // 1024000, not 1024001, when a byte was too many.
        const uint32_t kept = done < kSize ? done : kSize;
        EXPECT_TRUE(vt::read_file(loop.backing()) ==
                    data.substr(0, kept) + std::string(kSize - kept, '\0'));
    }
}

TEST_F(Writing, AWriteTheDeviceRefusesFailsTwiceAndTheCloseStillReleases)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The kernel lets a read-only loop device be opened for writing, and
    // refuses each write.
    sandbox.add_loop_partition("misc", 1 << 20, {.read_only = true});
    blk_partition *p = scan_and_find("misc");
    int fds = vt::open_fd_count();
    blk_handle *h = blk_write_partition(p);
    ASSERT_NE(h, nullptr) << std::strerror(errno);
    const std::string data = vt::pattern(100, 11);
    // The 100 bytes are accepted because they only wait in the buffer; the device has not been
    // asked yet. Its refusal appears at the close, once for each of the two attempts, and the
    // descriptors must be released in spite of it.
    ASSERT_EQ(blk_write_data(h, data.data(), 100), 100);
    StreamCapture err(2);
    errno = 0;
    EXPECT_EQ(blk_write_close(h), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(err.finish(), "blk: write error at 0x00000000 (Operation not permitted)\n"
                            "blk: write error at 0x00000000 (Operation not permitted)\n"
                            "blk: write_block failed at 0x00000000\n");
    EXPECT_EQ(vt::open_fd_count(), fds);
}

TEST_F(Writing, WorksFromAThreadWithASmallStack)
{
    VT_REQUIRE_LOOP_DEVICES();
    const vt::LoopDevice &loop = sandbox.add_loop_partition("cache", 2 << 20);
    blk_partition *p = scan_and_find("cache");
    struct Job {
        blk_partition *p;
        std::string data;
        int written, closed;
    } job{p, vt::pattern(2 << 20, 12), 0, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 64 KiB is an eighth of one I/O block, so code that put a block on the stack, for writing or
    // for comparing what was read back, would run off the end of it.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *arg) -> void * {
                      auto *j = static_cast<Job *>(arg);
                      blk_handle *h = blk_write_partition(j->p);
                      j->written =
                          blk_write_data(h, j->data.data(), static_cast<unsigned>(j->data.size()));
                      j->closed = blk_write_close(h);
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.written, 2 << 20);
    EXPECT_EQ(job.closed, 0);
    EXPECT_EQ(vt::read_range(loop.node(), 0, 2 << 20), job.data);
}

TEST_F(Writing, ALoopDeviceIsReadBackFromTheDevice)
{
    VT_REQUIRE_LOOP_DEVICES();
    const vt::LoopDevice &loop = sandbox.add_loop_partition("cache", 2 << 20);
    blk_partition *p = scan_and_find("cache");
    const std::string data = vt::pattern(2 << 20, 13);
    // Started before the handle is opened, because the descriptor for direct reads has to be found
    // among the logged open calls.
    SyscallLog log;
    blk_handle *h = blk_write_partition(p);
    ASSERT_EQ(blk_write_data(h, data.data(), 2 << 20), 2 << 20);
    EXPECT_EQ(blk_write_close(h), 0);
    // Each block is read back through a descriptor that bypasses the page
    // cache, once.
    int direct_fd = -1;
    for (const vt::Syscall &c : log.calls("open"))
        if (c.request & O_DIRECT)
            direct_fd = static_cast<int>(c.result);
    ASSERT_GE(direct_fd, 0);
    auto reads = log.calls("pread");
    // 2 MiB are four blocks, each read back once. From the page cache a read would return what the
    // write had just put there, whatever the device had stored, which is why the descriptor used
    // for these reads matters.
    ASSERT_EQ(reads.size(), 4u);
    for (size_t i = 0; i < reads.size(); i++) {
        EXPECT_EQ(reads[i].fd, direct_fd);
        EXPECT_EQ(reads[i].offset, int64_t(i) * kBlock);
    }
    EXPECT_EQ(vt::read_file(loop.backing()), data);
}

TEST_F(Writing, WhereDirectReadsDoNotFitTheBlockTheReadBackStillComesFromTheDevice)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 4096-byte sectors, and a partition listed at 101 KiB or 1001 KiB: a
    // read of its one I/O block, or of its short last block, is not a whole
    // number of sectors, so the device refuses it direct, and the block must
    // be read back past the page cache that the write filled.
    vt::FaultDisk &disk = sandbox.add_fault_disk("odd", 1 << 20);
    // The loop device itself reads the disk below it direct, so no cache lies between the two and
    // a read sent to the loop device arrives at the disk, where the faults are armed.
    const vt::LoopDevice &loop = sandbox.add_loop_partition_over(
        "odd", disk.path(), {.read_only = false, .direct_io = true, .block_size = 4096});
    // 101 KiB are 103424 bytes, or 25.25 sectors of 4096. 1001 KiB leave a last block of 500736
    // bytes, 122.25 sectors. Bytes 103000 and 1024500 lie in the final part page of each, which
    // starts at 102400 and 1024000, while the other two lie in pages that are written whole.
    struct Case {
        const char *what;
        uint32_t kib;         // as listed
        uint64_t corrupt;     // the byte whose reads come back changed
        int faults;           // how many reads of it
        std::string printed;  // the refused direct read left its EINVAL
    } cases[] = {
        // The first read of that byte to reach the disk is the read-back's
        // (the write covers its page whole, so the cache does not read it
        // first): the library sees the change only if its read-back reaches
        // the disk.
        {"the one block", 101, 1000, 1,
         "blk: verification error at 0x00000000 (Invalid argument)\n"},
        // The block ends inside a page, which the cache reads before the
        // write (the first fault); the read-back must not take the page's
        // bytes from the cache either.
        {"the one block's last bytes", 101, 103000, 2,
         "blk: verification error at 0x00000000 (Invalid argument)\n"},
        {"the short last block", 1001, kBlock + 1000, 1,
         "blk: verification error at 0x00080000 (Invalid argument)\n"},
        {"the short last block's last bytes", 1001, 1024500, 2,
         "blk: verification error at 0x00080000 (Invalid argument)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox.set_listing("major minor  #blocks  name\n\n 7 0 " + std::to_string(c.kib) + " " +
                            loop.kernel_name() + "\todd\n");
        blk_partition *p = scan_and_find("odd");
        // Nothing of the device is in the cache when a case begins, the
        // bytes read back at the end of the case before it included.
        vt::UniqueFd node(open(loop.node().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(posix_fadvise(node.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
        const uint32_t size = c.kib * 1024;
        ASSERT_EQ(p->io_buffer_size, size < kBlock ? size : kBlock);
        const std::string data = vt::pattern(size, 14);
        blk_handle *h = blk_write_partition(p);
        ASSERT_NE(h, nullptr);
        // In the two cases with two faults, the first changes the page as the cache loads it, and
        // the write then puts the right byte over it. The second is left for the read-back, which
        // must report the difference.
        for (int i = 0; i < c.faults; i++)
            disk.corrupt_next_read(c.corrupt);
        StreamCapture err(2);
        ASSERT_EQ(blk_write_data(h, data.data(), size), static_cast<int>(size));
        EXPECT_EQ(blk_write_close(h), 0);
        EXPECT_EQ(err.finish(), c.printed + "blk: wrote block after 1 retries\n");
        // An armed fault is used up by a read that reaches the disk. With none left, the read-back
        // is known to have come from there and not from the cache.
        EXPECT_EQ(disk.armed_faults(), 0u);
        // Checked twice, on the disk and through the node, because the cache could hold other
        // bytes than the disk after a read that was changed on the way.
        EXPECT_TRUE(disk.contents(0, size) == data);
        EXPECT_TRUE(vt::read_range(loop.node(), 0, size) == data);
    }
}

// ---- the listing's rounding ----

class ListedSize : public Handles {};

TEST_F(ListedSize, APartitionOfOddSectorsIsTakenToItsDevicesLastByte)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The kernel lists whole KiB, rounded down: the bytes of an odd number
    // of 512-byte sectors past the last whole KiB are the partition's all
    // the same. A device listed a whole KiB short or more is not that
    // rounding, and holds what the listing says.
    struct Case {
        const char *name;
        uint64_t device;  // bytes on the loop device
        uint64_t blocks;  // listed
        uint64_t size;    // what is read, written and erased
        uint32_t io;
    } cases[] = {
        {"gpt", 2047 * 512, 1023, 2047 * 512, kBlock},
        {"atari", 9 * 512, 4, 9 * 512, 9 * 512},
        {"tail", 1025 * 512, 512, 1025 * 512, kBlock},
        {"listed_short", 2050 * 512, 1024, 2048 * 512, kBlock},
    };
    std::string listing(varnel::host::kListingHeading);
    std::vector<const vt::LoopDevice *> loops;
    for (const Case &c : cases) {
        loops.push_back(&sandbox.add_loop_partition(c.name, c.device));
        listing += varnel::host::listing_line(7, loops.back()->number(), c.blocks,
                                              loops.back()->kernel_name(), c.name);
    }
    sandbox.set_listing(listing);
    {
        // The scan's output is caught to keep it out of the test's own, and is not compared with
        // anything.
        StreamCapture warnings(2);
        ASSERT_EQ(blk_scan_partitions(), static_cast<int>(std::size(cases)));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string &node = loops[i]->node();
        blk_partition *p = blk_find_partition_by_name(c.name);
        ASSERT_NE(p, nullptr);
        uint64_t size = 0;
        uint32_t io = 0;
        ASSERT_EQ(blk_partition_info(p, &size, &io, nullptr), 0);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(io, c.io);

        const std::string before = vt::pattern(c.device, 40);
        const std::string data = vt::pattern(c.size, 41);
        // Empty but for "listed_short", where it holds the 1024 bytes of the device beyond the
        // listed size. Neither the write nor the erase may touch them, and both comparisons of the
        // node below include them.
        const std::string beyond = before.substr(c.size);
        vt::write_range(node, 0, before);
        blk_handle *w = blk_write_partition(p);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(blk_write_data(w, data.data(), static_cast<unsigned>(c.size)),
                  static_cast<int>(c.size));
        EXPECT_EQ(blk_write_close(w), 0) << std::strerror(errno);
        EXPECT_TRUE(vt::read_file(node) == data + beyond) << "written";

        blk_handle *r = blk_read_partition(p);
        ASSERT_NE(r, nullptr);
        std::string got(c.size, '\0');
        EXPECT_EQ(blk_read_data(r, got.data(), static_cast<int>(c.size)), static_cast<int>(c.size));
        EXPECT_TRUE(got == data) << "read";
        {
            StreamCapture err(2);
            char byte;
            errno = 0;
            EXPECT_EQ(blk_read_data(r, &byte, 1), -1) << "read past the end";
            EXPECT_EQ(errno, ENODATA);
        }
        blk_read_close(r);

        // The erase runs last, over the data written above, so the zeros it must leave cannot be
        // mistaken for content the device had from the start.
        EXPECT_EQ(devutils_erase_partition(p), 0) << std::strerror(errno);
        EXPECT_TRUE(vt::read_file(node) == std::string(c.size, '\0') + beyond) << "erased";
    }
}

// ---- skipping ----

class Skipping : public Handles {};

TEST_F(Skipping, AHandleStepsOverWholeBlocksAndGoesOnFromThere)
{
    // 4 MiB, eight blocks; and 1000 KiB, a block and a short last one.
    constexpr uint32_t kData = 4 << 20, kOdd = 1024000;
    file_partition("data", kData);
    file_partition("odd", kOdd);
    struct Case {
        const char *what;
        bool writable;
        bool odd;         // on the 1000 KiB partition
        uint32_t before;  // bytes written or read before the skip
        int count;
        // Positions count whole blocks but stop at the partition's end: on the 1000 KiB partition
        // two blocks lead to 1024000, not 1048576. A block begun counts as used, so after 10 bytes
        // a skip of one goes to 1048576, and a skip of eight on the eight-block partition would
        // need a ninth and is refused.
        int64_t result;  // the new position, or -1
        int error;
    } cases[] = {
        {"a write handle, two blocks", true, false, 0, 2, 2 * kBlock, 0},
        {"a read handle, two blocks", false, false, 0, 2, 2 * kBlock, 0},
        {"a write handle, no blocks", true, false, 0, 0, 0, 0},
        {"a read handle, no blocks", false, false, 0, 0, 0, 0},
        // Counted from the end of the block the waiting bytes belong to.
        {"bytes waiting are written first", true, false, 10, 1, 2 * kBlock, 0},
        {"bytes waiting are written first, no blocks", true, false, 10, 0, kBlock, 0},
        // Counted from the end of the block they came from.
        {"bytes not handed out are dropped", false, false, 10, 1, 2 * kBlock, 0},
        {"bytes not handed out are dropped, no blocks", false, false, 10, 0, kBlock, 0},
        {"to the partition's end", true, false, 0, 8, kData, 0},
        {"to the short last block", false, true, 0, 1, kBlock, 0},
        {"over the short last block, writing", true, true, 0, 2, kOdd, 0},
        {"over the short last block, reading", false, true, 10, 1, kOdd, 0},
        {"past the end", true, false, 0, 9, -1, ENOSPC},
        {"past the end with the block that waits", true, false, 10, 8, -1, ENOSPC},
        {"past the end over the short last block", false, true, 10, 2, -1, ENOSPC},
        {"a negative count, writing", true, false, 10, -1, -1, EINVAL},
        {"a negative count, reading", false, false, 10, -1, -1, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *name = c.odd ? "odd" : "data";
        const int64_t size = c.odd ? kOdd : kData;
        const std::string old = vt::pattern(static_cast<size_t>(size), 42);
        vt::write_range(device(name), 0, old);
        blk_partition *p = blk_find_partition_by_name(name);
        blk_handle *h = c.writable ? blk_write_partition(p) : blk_read_partition(p);
        ASSERT_NE(h, nullptr);
        const std::string first = vt::pattern(c.before, 43);
        std::string got(c.before + 6144, '\0');
        if (c.before > 0) {
            ASSERT_EQ(c.writable ? blk_write_data(h, first.data(), c.before)
                                 : blk_read_data(h, got.data(), static_cast<int>(c.before)),
                      static_cast<int>(c.before));
        }
        auto block_start = [](int64_t at) { return at / kBlock * kBlock; };
        // Cut at the partition's end, which makes the last block of the odd partition run from
        // 524288 to 1024000, 499712 bytes. It is the expected length of each transfer and the
        // limit of the zero padding.
        auto block_end = [&](int64_t at) { return std::min(block_start(at) + kBlock, size); };

        SyscallLog log;
        StreamCapture err(2);
        errno = 0;
        EXPECT_EQ(blk_skip_blocks(h, c.count), c.result);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(err.finish(), "");
        // The skip moves nothing but the bytes that wait, padded to their
        // block's end, written and read back.
        const bool flushed = c.writable && c.before > 0 && c.result >= 0;
        auto writes = log.calls("pwrite");
        auto reads = log.calls("pread");
        ASSERT_EQ(writes.size(), flushed ? 1u : 0u);
        ASSERT_EQ(reads.size(), flushed ? 1u : 0u);
        if (flushed) {
            EXPECT_EQ(writes[0].offset, 0);
            EXPECT_EQ(writes[0].count, uint64_t(block_end(0)));
            EXPECT_EQ(reads[0].offset, 0);
            EXPECT_EQ(reads[0].count, uint64_t(block_end(0)));
        }

        // The stream goes on at the new position; after a refusal, where it
        // was.
        const int64_t resume = c.result >= 0 ? c.result : c.before;
        const std::string next = vt::pattern(6144, 44);
        log.clear();
        if (c.writable) {
            if (resume < size) {
                ASSERT_EQ(blk_write_data(h, next.data(), 6144), 6144);
            }
            EXPECT_EQ(blk_write_close(h), 0);
        } else if (resume < size) {
            ASSERT_EQ(blk_read_data(h, got.data() + c.before, 6144), 6144);
            EXPECT_TRUE(got.substr(c.before) == old.substr(static_cast<size_t>(resume), 6144));
        }
        // A block is transferred for what follows unless it is the one
        // still in the buffer.
        std::vector<int64_t> at;
        // Writing makes one transfer here, at the close, for the block that holds the new bytes.
        // Reading makes one when it resumes at a block's start; after a refusal at byte 10 the
        // first block is still in the buffer and no pread is due. At the partition's end neither
        // is expected.
        if (resume < size && (c.writable || resume % kBlock == 0))
            at.push_back(block_start(resume));
        std::vector<int64_t> seen;
        for (const vt::Syscall &t : log.calls(c.writable ? "pwrite" : "pread")) {
            seen.push_back(t.offset);
            EXPECT_EQ(t.count, uint64_t(block_end(t.offset) - t.offset));
        }
        EXPECT_EQ(seen, at);
        if (!c.writable) {
            blk_read_close(h);
            continue;
        }
        // The whole partition as it should be, built from the old content. For one block skipped
        // with 10 bytes waiting: the 10 bytes, zeros up to 524288, the skipped block as it was,
        // then the 6144 new bytes at 1048576 and zeros to the end of their block.
        std::string image = old;
        image.replace(0, c.before, first);
        if (flushed)
            std::fill(image.begin() + c.before, image.begin() + block_end(0), '\0');
        if (resume < size) {
            image.replace(static_cast<size_t>(resume), 6144, next);
            std::fill(image.begin() + resume + 6144, image.begin() + block_end(resume), '\0');
        }
        EXPECT_TRUE(vt::read_file(device(name)) == image);
    }

    errno = 0;
    EXPECT_EQ(blk_skip_blocks(nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);

    // After a block that failed (the third, past the end), a skip fails as
    // the writes do, and writes nothing.
    blk_handle *h = blk_write_partition(blk_find_partition_by_name("odd"));
    // 1024000 bytes fill the partition and 524288 more make a complete third block, so it is tried
    // during this very call. A smaller excess would wait in the buffer and fail no earlier than
    // the close.
    const std::string past = vt::pattern(kOdd + kBlock, 45);
    StreamCapture err(2);
    EXPECT_EQ(blk_write_data(h, past.data(), kOdd + kBlock), -1);
    EXPECT_NE(err.finish(), "");
    SyscallLog log;
    errno = 0;
    // A count of 0 moves nothing and could seem harmless, but a handle that has failed answers EIO
    // to this too, so a caller cannot take the stream for being in order.
    EXPECT_EQ(blk_skip_blocks(h, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(log.calls("pwrite").empty());
    EXPECT_EQ(blk_write_close(h), -1);
}

// ---- faults, on a disk that fails or changes the requests it is sent ----

class Faults : public Handles {
protected:
    void SetUp() override
    {
        Handles::SetUp();
        // A skip or a failure in the base SetUp returns from that function alone. Without this
        // check the rest would go on with a sandbox that may not have been set up.
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        disk = &sandbox.add_fault_partition("misc", 2 * kBlock);
        ASSERT_GT(blk_scan_partitions(), 0);
        partition = blk_find_partition_by_name("misc");
        // Whatever the setup and the scan asked of the disk is forgotten, so the exact request
        // list in the first test below starts with the library's own first write.
        disk->clear_requests();
    }
    vt::FaultDisk *disk = nullptr;
    blk_partition *partition = nullptr;
};

TEST_F(Faults, EachBlockCostsTheDeviceOneWriteAndOneRead)
{
    const std::string data = vt::pattern(2 * kBlock, 20);
    blk_handle *h = blk_write_partition(partition);
    ASSERT_EQ(blk_write_data(h, data.data(), 2 * kBlock), static_cast<int>(2 * kBlock));
    EXPECT_EQ(blk_write_close(h), 0);
    using R = vt::DiskRequest;
    // The order matters as well as the number: each block is read back before the next one is
    // written, so a block that does not verify stops the stream with nothing written after it. The
    // requests also arrive in one piece, not split.
    EXPECT_EQ(disk->requests(), (std::vector<R>{{R::kWrite, 0, kBlock},
                                                {R::kRead, 0, kBlock},
                                                {R::kWrite, kBlock, kBlock},
                                                {R::kRead, kBlock, kBlock}}));
    EXPECT_EQ(disk->contents(0, 2 * kBlock), data);
}

TEST_F(Faults, AFailedAttemptIsReportedAndTriedOnceMore)
{
    // The second block, so that the position in the messages is its own.
    struct Case {
        const char *what;
        void (*arm)(vt::FaultDisk *);
        std::string printed;
    } cases[] = {
        {"a corrupted read-back", [](vt::FaultDisk *d) { d->corrupt_next_read(kBlock + 1000); },
         "blk: verification error at 0x00080000 (Success)\n"},
        {"a write that fails", [](vt::FaultDisk *d) { d->fail_next_write(kBlock + 1000); },
         "blk: write error at 0x00080000 (Input/output error)\n"},
        {"a read-back that fails", [](vt::FaultDisk *d) { d->fail_next_read(kBlock + 1000); },
         "blk: re-read error at 0x00080000 (Input/output error)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = vt::pattern(2 * kBlock, 21);
        blk_handle *h = blk_write_partition(partition);
        // The first block is written and verified before the fault is armed, so the fault at
        // kBlock + 1000 can strike nothing but the second block.
        ASSERT_EQ(blk_write_data(h, data.data(), kBlock), static_cast<int>(kBlock));
        c.arm(disk);
        StreamCapture err(2);
        // The messages print errno as it stands. A comparison that fails sets none, so the
        // "(Success)" expected for the corrupted read-back depends on this reset.
        errno = 0;
        // A block that succeeds at the second attempt counts as written in full. The caller gets
        // the normal result, and the messages are what tells of the retry.
        EXPECT_EQ(blk_write_data(h, data.data() + kBlock, kBlock), static_cast<int>(kBlock));
        EXPECT_EQ(err.finish(), c.printed + "blk: wrote block after 1 retries\n");
        EXPECT_EQ(disk->armed_faults(), 0u);
        EXPECT_EQ(blk_write_close(h), 0);
        EXPECT_EQ(disk->contents(0, 2 * kBlock), data);
    }
}

TEST_F(Faults, ABlockThatFailsTwiceIsGivenUpAndNothingMoreIsWritten)
{
    const std::string old = vt::pattern(2 * kBlock, 22);
    disk->set_contents(0, old);
    const std::string data = vt::pattern(kBlock + 10, 23);
    int fds = vt::open_fd_count();
    blk_handle *h = blk_write_partition(partition);
    // Each fault is used up by one request: the first read-back fails, the
    // second comes back changed (the failure wins, the corruption waits).
    disk->fail_next_read(100);
    disk->corrupt_next_read(100);
    StreamCapture err(2);
    errno = 0;
    EXPECT_EQ(blk_write_data(h, data.data(), kBlock + 10), -1);
    // The second message blames a comparison yet names an input/output error: errno still holds
    // the EIO of the first attempt, since a comparison sets none of its own.
    EXPECT_EQ(err.finish(), "blk: re-read error at 0x00000000 (Input/output error)\n"
                            "blk: verification error at 0x00000000 (Input/output error)\n"
                            "blk: write_block failed at 0x00000000\n");
    EXPECT_EQ(disk->armed_faults(), 0u);
    // Cleared so that the empty list further down speaks for the write and the close that come
    // after the failure, not for the two attempts before it.
    disk->clear_requests();
    // The block is not tried again anywhere, nor the bytes after it.
    EXPECT_EQ(blk_write_data(h, data.data(), 10), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(blk_write_close(h), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(disk->requests().empty());
    EXPECT_EQ(vt::open_fd_count(), fds);
    EXPECT_EQ(disk->contents(kBlock, kBlock), old.substr(kBlock))
        << "the second block is untouched";
}

TEST_F(Faults, ACloseWhoseBlockFailsStillReleasesTheHandle)
{
    const std::string data = vt::pattern(6144, 24);
    int fds = vt::open_fd_count();
    blk_handle *h = blk_write_partition(partition);
    ASSERT_EQ(blk_write_data(h, data.data(), 6144), 6144);
    // Armed twice because the block is tried twice; with a single fault the second attempt would
    // succeed and the close would return 0.
    disk->fail_next_write(0);
    disk->fail_next_write(0);
    StreamCapture err(2);
    errno = 0;
    EXPECT_EQ(devutils_write_close(h), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(err.finish(), "blk: write error at 0x00000000 (Input/output error)\n"
                            "blk: write error at 0x00000000 (Input/output error)\n"
                            "blk: write_block failed at 0x00000000\n");
    EXPECT_EQ(vt::open_fd_count(), fds);
}

TEST_F(Faults, AReadTheDeviceFailsIsAReadError)
{
    blk_handle *h = blk_read_partition(partition);
    // A buffered read that fails is tried once more by the kernel.
    disk->fail_next_read(0);
    disk->fail_next_read(0);
    std::string got(6144, '\0');
    StreamCapture err(2);
    errno = 0;
    // The library does not try a read again as it does a write. The kernel's two tries use up both
    // faults, so a third would have succeeded, and the error shows that none was made.
    EXPECT_EQ(blk_read_data(h, got.data(), 6144), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(err.finish(), "blk: read error at 0x00000000 (Input/output error)\n");
    blk_read_close(h);
}

}  // namespace
