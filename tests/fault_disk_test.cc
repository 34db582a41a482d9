// SPDX-License-Identifier: Apache-2.0
// The fault disk under a real loop device: what the device writes lands in
// the disk's bytes, what the test stores is what the device reads, each
// fault strikes one request only, and neither stopping the server under a
// device nor the death of the process leaves anything behind.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_disk.h"
#include "host/loop_device.h"
#include "sandbox.h"

namespace {

using vt::DiskRequest;
using Requests = std::vector<DiskRequest>;

constexpr uint64_t kDiskSize = 4 << 20;
constexpr size_t kBlock = 4096;
// The largest transfer the loop device is sure to pass on whole: it takes
// 128 segments a request, and a segment holds at least one page.
constexpr size_t kLargest = 512 << 10;

std::string pattern(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (char &c : out) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Memory a transfer with O_DIRECT can use.
class DirectBuffer {
public:
    explicit DirectBuffer(size_t size)
        : size_(size), data_(static_cast<char *>(std::aligned_alloc(kBlock, size)))
    {
    }
    DirectBuffer(const DirectBuffer &) = delete;
    DirectBuffer &operator=(const DirectBuffer &) = delete;
    ~DirectBuffer() { std::free(data_); }
    char *data() { return data_; }
    size_t size() const { return size_; }
    std::string str() const { return std::string(data_, size_); }

private:
    size_t size_;
    char *data_;
};

// The loop node of a partition, found in the sandbox's listing.
std::string node_of(const std::string &name)
{
    std::string listing = vt::read_file("/proc/partitions");
    size_t at = listing.find("\t" + name + "\n");
    if (at == std::string::npos)
        return "";
    size_t start = listing.rfind(' ', at) + 1;
    return "/dev/block/" + listing.substr(start, at - start);
}

// Whether loop device `number` no longer has the backing that `tag` names.
// Other tests take loop devices at the same time, and a free number is
// handed out again at once, so the number alone proves nothing.
bool loop_released(int number, const std::string &tag)
{
    std::string probe = "/dev/block/probe" + std::to_string(number);
    unlink(probe.c_str());
    if (mknod(probe.c_str(), S_IFBLK | 0600, makedev(7, number)) != 0)
        return false;
    vt::UniqueFd fd(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
    unlink(probe.c_str());
    if (!fd)
        return errno == ENXIO;
    loop_info64 info = {};
    if (ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0)
        return errno == ENXIO;
    return std::strncmp(reinterpret_cast<const char *>(info.lo_file_name), tag.c_str(),
                        sizeof(info.lo_file_name)) != 0;
}

class FaultDisk : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        disk = &sandbox.add_fault_partition("misc", kDiskSize);
        node = node_of("misc");
        ASSERT_NE(node, "");
        direct.reset(open(node.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
        ASSERT_TRUE(direct) << node << ": " << std::strerror(errno);
        disk->clear_requests();
    }

    ssize_t direct_read(DirectBuffer &buffer, uint64_t offset)
    {
        return pread(direct.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    }

    vt::FaultDisk *disk = nullptr;
    std::string node;
    vt::UniqueFd direct;
};

TEST_F(FaultDisk, WritesLandInItsBytesAndItsBytesAreWhatIsRead)
{
    // Written the way a careful writer does it: synchronously, then synced.
    std::string block = pattern(kBlock, 1);
    {
        vt::UniqueFd fd(open(node.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC));
        ASSERT_TRUE(fd) << std::strerror(errno);
        ASSERT_EQ(pwrite(fd.get(), block.data(), kBlock, 3 * kBlock), static_cast<ssize_t>(kBlock))
            << std::strerror(errno);
        ASSERT_EQ(fsync(fd.get()), 0) << std::strerror(errno);
    }
    EXPECT_EQ(disk->contents(3 * kBlock, kBlock), block);
    EXPECT_EQ(disk->contents(2 * kBlock, kBlock), std::string(kBlock, '\0'));
    EXPECT_EQ(disk->contents(4 * kBlock, kBlock), std::string(kBlock, '\0'));
    EXPECT_EQ(disk->requests(), (Requests{{DiskRequest::kWrite, 3 * kBlock, kBlock}}));

    // Large transfers arrive whole, one request each way.
    std::string stored = pattern(kLargest, 2);
    disk->set_contents(1 << 20, stored);
    disk->clear_requests();
    DirectBuffer buffer(kLargest);
    ASSERT_EQ(direct_read(buffer, 1 << 20), static_cast<ssize_t>(kLargest)) << std::strerror(errno);
    EXPECT_TRUE(buffer.str() == stored) << "a direct read does not return the stored bytes";
    std::string written = pattern(kLargest, 3);
    std::memcpy(buffer.data(), written.data(), kLargest);
    ASSERT_EQ(pwrite(direct.get(), buffer.data(), kLargest, 2 << 20),
              static_cast<ssize_t>(kLargest))
        << std::strerror(errno);
    EXPECT_TRUE(disk->contents(2 << 20, kLargest) == written) << "a direct write is not stored";
    EXPECT_EQ(disk->requests(), (Requests{{DiskRequest::kRead, 1 << 20, kLargest},
                                          {DiskRequest::kWrite, 2 << 20, kLargest}}));
}

TEST_F(FaultDisk, AFailedReadFailsOnceAndTheNextOneSucceeds)
{
    std::string stored = pattern(kBlock, 4);
    disk->set_contents(8 * kBlock, stored);
    // Anywhere inside the request's range, not only at its start.
    disk->fail_next_read(8 * kBlock + 100);
    DirectBuffer buffer(kBlock);
    EXPECT_EQ(direct_read(buffer, 8 * kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(disk->armed_faults(), 0u);
    ASSERT_EQ(direct_read(buffer, 8 * kBlock), static_cast<ssize_t>(kBlock))
        << std::strerror(errno);
    EXPECT_EQ(buffer.str(), stored);
    EXPECT_EQ(disk->requests(), (Requests{{DiskRequest::kRead, 8 * kBlock, kBlock},
                                          {DiskRequest::kRead, 8 * kBlock, kBlock}}));
}

TEST_F(FaultDisk, AFailedWriteStoresNothingOnceAndTheNextOneIsStored)
{
    std::string before = pattern(kBlock, 5);
    disk->set_contents(16 * kBlock, before);
    disk->fail_next_write(16 * kBlock + kBlock - 1);
    vt::UniqueFd fd(open(node.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    std::string after = pattern(kBlock, 6);
    EXPECT_EQ(pwrite(fd.get(), after.data(), kBlock, 16 * kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(disk->armed_faults(), 0u);
    EXPECT_EQ(disk->contents(16 * kBlock, kBlock), before);

    ASSERT_EQ(pwrite(fd.get(), after.data(), kBlock, 16 * kBlock), static_cast<ssize_t>(kBlock))
        << std::strerror(errno);
    EXPECT_EQ(fsync(fd.get()), 0) << std::strerror(errno);
    EXPECT_EQ(disk->contents(16 * kBlock, kBlock), after);
    EXPECT_EQ(disk->requests(), (Requests{{DiskRequest::kWrite, 16 * kBlock, kBlock},
                                          {DiskRequest::kWrite, 16 * kBlock, kBlock}}));
}

TEST_F(FaultDisk, ACutStoresTheWritesUpToItAndFailsTheRest)
{
    // Direct writes: each reaches the disk as one request, in order.
    DirectBuffer buffer(kBlock);
    const std::string first = pattern(kBlock, 11), second = pattern(kBlock, 12);
    disk->cut_writes_after(kBlock + 1536);
    std::memcpy(buffer.data(), first.data(), kBlock);
    ASSERT_EQ(pwrite(direct.get(), buffer.data(), kBlock, 0), static_cast<ssize_t>(kBlock))
        << std::strerror(errno);
    // The second is cut after three sectors; the third stores nothing.
    std::memcpy(buffer.data(), second.data(), kBlock);
    EXPECT_EQ(pwrite(direct.get(), buffer.data(), kBlock, 4 * kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pwrite(direct.get(), buffer.data(), kBlock, 8 * kBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(disk->contents(0, kBlock), first);
    EXPECT_EQ(disk->contents(4 * kBlock, kBlock),
              second.substr(0, 1536) + std::string(kBlock - 1536, '\0'));
    EXPECT_EQ(disk->contents(8 * kBlock, kBlock), std::string(kBlock, '\0'));

    disk->cut_writes_after(std::nullopt);
    ASSERT_EQ(pwrite(direct.get(), buffer.data(), kBlock, 8 * kBlock), static_cast<ssize_t>(kBlock))
        << std::strerror(errno);
    EXPECT_EQ(disk->contents(8 * kBlock, kBlock), second);
    EXPECT_EQ(disk->requests().size(), 4u);
}

TEST_F(FaultDisk, ACorruptedReadChangesOneByteOnceAndNotTheStoredBytes)
{
    std::string stored = pattern(kBlock, 7);
    disk->set_contents(24 * kBlock, stored);
    disk->corrupt_next_read(24 * kBlock + 7);
    DirectBuffer buffer(kBlock);
    ASSERT_EQ(direct_read(buffer, 24 * kBlock), static_cast<ssize_t>(kBlock))
        << std::strerror(errno);
    std::string corrupted = stored;
    corrupted[7] = static_cast<char>(~corrupted[7]);
    EXPECT_EQ(buffer.str(), corrupted);
    EXPECT_EQ(disk->armed_faults(), 0u);
    EXPECT_EQ(disk->contents(24 * kBlock, kBlock), stored);
    ASSERT_EQ(direct_read(buffer, 24 * kBlock), static_cast<ssize_t>(kBlock))
        << std::strerror(errno);
    EXPECT_EQ(buffer.str(), stored);
    EXPECT_EQ(disk->requests(), (Requests{{DiskRequest::kRead, 24 * kBlock, kBlock},
                                          {DiskRequest::kRead, 24 * kBlock, kBlock}}));
}

TEST_F(FaultDisk, ADiscardZeroesItsRangeAndCanFailOnce)
{
    disk->set_contents(0, pattern(kDiskSize, 8));
    uint64_t range[2] = {1 << 20, 1 << 20};
    disk->fail_next_discard((1 << 20) + kBlock);
    EXPECT_EQ(ioctl(direct.get(), BLKDISCARD, range), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(disk->contents(0, kDiskSize), pattern(kDiskSize, 8));

    ASSERT_EQ(ioctl(direct.get(), BLKDISCARD, range), 0) << std::strerror(errno);
    std::string expected = pattern(kDiskSize, 8);
    std::fill_n(expected.begin() + (1 << 20), 1 << 20, '\0');
    EXPECT_TRUE(disk->contents(0, kDiskSize) == expected)
        << "the discard did not zero just its range";
    EXPECT_EQ(disk->requests(), (Requests{{DiskRequest::kDiscard, 1 << 20, 1 << 20},
                                          {DiskRequest::kDiscard, 1 << 20, 1 << 20}}));
}

TEST_F(FaultDisk, ADiscardCanKeepTheBytesItWasToClear)
{
    disk->set_contents(0, pattern(kDiskSize, 9));
    uint64_t range[2] = {1 << 20, 1 << 20};
    disk->keep_discarded_bytes();
    ASSERT_EQ(ioctl(direct.get(), BLKDISCARD, range), 0) << std::strerror(errno);
    EXPECT_TRUE(disk->contents(0, kDiskSize) == pattern(kDiskSize, 9)) << "a byte was cleared";
    // What is read after it is the old bytes, from the disk itself.
    DirectBuffer buffer(kBlock);
    ASSERT_EQ(direct_read(buffer, 1 << 20), static_cast<ssize_t>(kBlock));
    EXPECT_TRUE(buffer.str() == pattern(kDiskSize, 9).substr(1 << 20, kBlock));

    disk->keep_discarded_bytes(false);
    ASSERT_EQ(ioctl(direct.get(), BLKDISCARD, range), 0) << std::strerror(errno);
    std::string expected = pattern(kDiskSize, 9);
    std::fill_n(expected.begin() + (1 << 20), 1 << 20, '\0');
    EXPECT_TRUE(disk->contents(0, kDiskSize) == expected) << "the discard cleared other bytes";
    EXPECT_EQ(disk->requests(), (Requests{{DiskRequest::kDiscard, 1 << 20, 1 << 20},
                                          {DiskRequest::kRead, 1 << 20, kBlock},
                                          {DiskRequest::kDiscard, 1 << 20, 1 << 20}}));
}

TEST_F(FaultDisk, AFailedFlushFailsOneCloseOfTheFileOpenedForWriting)
{
    // The disk's file itself: the loop device over it never closes it.
    const std::string file = disk->path();
    auto open_file = [&](int flags) {
        int fd = open(file.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0) << file << ": " << std::strerror(errno);
        return fd;
    };
    int before = open_file(O_RDWR);
    disk->fail_next_flush(ENOSPC);
    EXPECT_EQ(close(before), 0) << "a file opened before the fault was armed is not flushed";
    EXPECT_EQ(close(open_file(O_RDONLY)), 0) << "a file opened for reading is not flushed";
    EXPECT_EQ(disk->armed_faults(), 1u);

    int fd = open_file(O_RDWR | O_DSYNC);
    std::string bytes = pattern(kBlock, 9);
    ASSERT_EQ(pwrite(fd, bytes.data(), kBlock, 0), static_cast<ssize_t>(kBlock));
    errno = 0;
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(disk->armed_faults(), 0u);
    EXPECT_EQ(disk->contents(0, kBlock), bytes) << "the write itself went through";
    EXPECT_EQ(close(open_file(O_WRONLY)), 0) << "the fault struck once";
}

struct ChildEnd {
    pid_t pid = -1;
    bool in_time = false;
    int status = 0;
    std::string report;
};

std::string child_tag(pid_t pid) { return "varnel-fault-disk-child-" + std::to_string(pid); }

using ChildBody = std::function<void(std::unique_ptr<vt::FaultDisk> &,
                                     std::unique_ptr<vt::LoopDevice> &, int report)>;

// Runs `body` in a child process with a fault disk and a loop device over it
// of its own, in a mount namespace of its own. The child reports "loop N"
// and "connection D" through `report` once they are made, and the body
// reports "ok" if all went as it expected. A child that has not ended in
// time has its FUSE connection aborted, as it would otherwise stay stuck in
// the kernel for good, and ends up not in time.
ChildEnd run_child(const ChildBody &body)
{
    constexpr auto kLimit = std::chrono::seconds(20);
    ChildEnd end;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return end;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        int report = pipe_fds[1];
        {
            if (unshare(CLONE_NEWNS) != 0 || (mkdir("/fuse/child", 0755) != 0 && errno != EEXIST)) {
                dprintf(report, "setup: %s\n", std::strerror(errno));
                _exit(1);
            }
            auto disk = std::make_unique<vt::FaultDisk>();
            std::string why = disk->start("/fuse/child", kDiskSize);
            auto loop = std::make_unique<vt::LoopDevice>();
            if (why.empty())
                why = loop->attach(disk->path(), "/dev/block",
                                   {.read_only = false, .direct_io = true});
            struct stat st;
            if (why.empty() && stat(disk->path().c_str(), &st) != 0)
                why = std::strerror(errno);
            if (!why.empty()) {
                dprintf(report, "setup: %s\n", why.c_str());
                _exit(1);
            }
            // Named, so that the parent knows it from the next one to take
            // its number.
            vt::UniqueFd device(open(loop->node().c_str(), O_RDONLY | O_CLOEXEC));
            loop_info64 info = {};
            if (!device || ioctl(device.get(), LOOP_GET_STATUS64, &info) != 0) {
                dprintf(report, "setup: %s\n", std::strerror(errno));
                _exit(1);
            }
            std::snprintf(reinterpret_cast<char *>(info.lo_file_name), sizeof(info.lo_file_name),
                          "%s", child_tag(getpid()).c_str());
            if (ioctl(device.get(), LOOP_SET_STATUS64, &info) != 0) {
                dprintf(report, "setup: LOOP_SET_STATUS64: %s\n", std::strerror(errno));
                _exit(1);
            }
            device.reset();
            dprintf(report, "loop %d\nconnection %u\n", loop->number(),
                    (major(st.st_dev) << 20) | minor(st.st_dev));
            body(disk, loop, report);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    vt::UniqueFd from_child(pipe_fds[0]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return end;
    }
    end.pid = pid;

    auto deadline = std::chrono::steady_clock::now() + kLimit;
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };
    // The pipe reaches its end when the child's last descriptor is gone.
    for (;;) {
        pollfd pfd = {from_child.get(), POLLIN, 0};
        if (poll(&pfd, 1, left_ms()) <= 0)
            break;
        char chunk[256];
        ssize_t n = read(from_child.get(), chunk, sizeof(chunk));
        if (n <= 0)
            break;
        end.report.append(chunk, static_cast<size_t>(n));
    }
    while (left_ms() > 0) {
        if (waitpid(pid, &end.status, WNOHANG) == pid) {
            end.in_time = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    kill(pid, SIGKILL);
    unsigned connection = 0;
    size_t at = end.report.find("connection ");
    if (at != std::string::npos &&
        std::sscanf(end.report.c_str() + at, "connection %u", &connection) == 1) {
        mkdir("/tmp/fusectl", 0755);
        if (mount("fusectl", "/tmp/fusectl", "fusectl", 0, nullptr) == 0 || errno == EBUSY) {
            std::string abort_file = "/tmp/fusectl/" + std::to_string(connection) + "/abort";
            vt::UniqueFd abort_fd(open(abort_file.c_str(), O_WRONLY | O_CLOEXEC));
            if (abort_fd)
                (void)!write(abort_fd.get(), "1", 1);
        }
    }
    auto rescue_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &end.status, WNOHANG) != pid &&
           std::chrono::steady_clock::now() < rescue_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return end;
}

// The child's loop device is gone (the last close detaches it, and may
// finish just after the child has been reaped).
void expect_loop_released(const ChildEnd &end)
{
    int number = -1;
    size_t at = end.report.find("loop ");
    if (at != std::string::npos)
        std::sscanf(end.report.c_str() + at, "loop %d", &number);
    ASSERT_GE(number, 0) << end.report;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!loop_released(number, child_tag(end.pid)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(loop_released(number, child_tag(end.pid)))
        << "loop" << number << " is still attached";
}

// Writes that only the page cache of the loop device holds yet, which its
// last close will write back.
bool leave_unwritten(const vt::LoopDevice &loop, int report)
{
    vt::UniqueFd fd(open(loop.node().c_str(), O_RDWR | O_CLOEXEC));
    std::string bytes = pattern(64 << 10, 9);
    if (!fd ||
        pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        dprintf(report, "buffered write: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// No fault disk of the sandbox's here: the children must not inherit one.
class FaultDiskStop : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
    }
};

TEST_F(FaultDiskStop, StoppingUnderALoopDeviceWithUnwrittenDataHangsNothing)
{
    ChildEnd end = run_child([](auto &disk, auto &loop, int report) {
        if (!leave_unwritten(*loop, report))
            return;
        std::string node = loop->node();
        disk.reset();
        // With no server the device fails what it is asked, and does not wait.
        vt::UniqueFd fd(open(node.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
        DirectBuffer buffer(kBlock);
        if (!fd || pread(fd.get(), buffer.data(), kBlock, 0) != -1 || errno != EIO) {
            dprintf(report, "a read after the stop did not fail with EIO: %s\n",
                    std::strerror(errno));
            return;
        }
        fd.reset();
        // The last close writes back what the cache holds: it fails, at once.
        loop.reset();
        dprintf(report, "ok\n");
    });
    ASSERT_TRUE(end.in_time) << "the child hung; it said: " << end.report;
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.report;
    EXPECT_NE(end.report.find("ok\n"), std::string::npos) << end.report;
    expect_loop_released(end);
}

TEST_F(FaultDiskStop, AProcessKilledWithUnwrittenDataLeavesNothingBehind)
{
    ChildEnd end = run_child([](auto &disk, auto &loop, int report) {
        if (!leave_unwritten(*loop, report))
            return;
        // And the disk's file open: its close, in the exit, must not wait.
        if (open(disk->path().c_str(), O_RDONLY | O_CLOEXEC) < 0) {
            dprintf(report, "open %s: %s\n", disk->path().c_str(), std::strerror(errno));
            return;
        }
        dprintf(report, "ok\n");
        raise(SIGKILL);
    });
    ASSERT_TRUE(end.in_time) << "the killed child hung in its exit; it said: " << end.report;
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) << end.report;
    EXPECT_NE(end.report.find("ok\n"), std::string::npos) << end.report;
    expect_loop_released(end);
}

}  // namespace
