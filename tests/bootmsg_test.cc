// SPDX-License-Identifier: Apache-2.0
// The boot message record in "misc", through the library's interface, with
// the log entries taken by the test's own logging entry point.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "log_capture.h"
#include "pattern.h"
#include "program.h"
#include "sandbox.h"
#include "syscall_log.h"
#include "varnel.h"

namespace {

using vt::LogEntry;

constexpr size_t kRecord = VARNEL_BOOT_MESSAGE_SIZE;

// A record: the command, its NUL, then bytes the library must carry whole.
std::string record(const std::string &command, unsigned seed = 1)
{
    std::string r = vt::pattern(kRecord, seed);
    std::memcpy(r.data(), command.c_str(), command.size() + 1);
    return r;
}

class BootMessage : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        vt::log_entries().clear();
    }
    // "misc" as a file of `size` bytes full of a pattern; returns its node.
    std::string file_misc(uint64_t size)
    {
        std::string node = sandbox.add_file_partition("mmcblk0p5", "misc", size);
        vt::write_range(node, 0, vt::pattern(size, 99));
        return node;
    }
    void expect_one_entry(int priority, const std::string &text)
    {
        const auto &entries = vt::log_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].buffer, 3);
        EXPECT_EQ(entries[0].priority, priority);
        EXPECT_FALSE(entries[0].has_tag);
        EXPECT_EQ(entries[0].text, text);
    }
    // Sets `r`, then checks that only bytes 2048..3135 changed and that get
    // returns what was set.
    void round_trip(const std::string &node, const std::string &r)
    {
        const std::string before = vt::read_file(node);
        ASSERT_EQ(set_bootloader_message(r.data()), 0);
        std::string after = vt::read_file(node);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(2048, kRecord), r);
        EXPECT_TRUE(after.compare(0, 2048, before, 0, 2048) == 0)
            << "bytes before the record changed";
        EXPECT_TRUE(after.compare(3136, std::string::npos, before, 3136, std::string::npos) == 0)
            << "bytes after the record changed";
        std::string got(kRecord, '\0');
        ASSERT_EQ(get_bootloader_message(got.data()), 0);
        EXPECT_EQ(got, r);
    }
};

TEST_F(BootMessage, SetKeepsEveryOtherByteOfALoopDeviceAndGetReadsItBack)
{
    VT_REQUIRE_LOOP_DEVICES();
    // 1 MiB, and 1000 KiB, which ends inside its second block: a set writes
    // back the first, whole either way.
    for (uint64_t size : {1u << 20, 1000u * 1024}) {
        SCOPED_TRACE(size);
        vt::log_entries().clear();
        sandbox.set_listing("");
        const vt::LoopDevice &loop = sandbox.add_loop_partition("misc", size);
        vt::write_range(loop.node(), 0, vt::pattern(size, 5));
        round_trip(loop.node(), record("cmd-one"));
        expect_one_entry(4, "Set boot command \"cmd-one\"\n");
    }
}

TEST_F(BootMessage, SetKeepsEveryOtherByteOfSmallPartitions)
{
    // The whole partition is one I/O block; 6144 bytes is the smallest that
    // holds the three pages.
    for (uint64_t size : {6144u, 8192u, 102400u}) {
        SCOPED_TRACE(size);
        vt::log_entries().clear();
        sandbox.set_listing("");
        std::string node = file_misc(size);
        round_trip(node, record("boot-recovery", static_cast<unsigned>(size)));
        expect_one_entry(4, "Set boot command \"boot-recovery\"\n");
    }
}

TEST_F(BootMessage, MemoryKeptBetweenCallsCarriesNothingToTheNextPartition)
{
    // Two "misc" partitions in turn, each a whole block of its own bytes:
    // whatever the library keeps from one set must not reach the other.
    const std::string a = vt::pattern(1 << 20, 11), b = vt::pattern(1 << 20, 12);
    vt::write_file("/dev/block/sda", a);
    vt::write_file("/dev/block/sdb", b);
    const std::string ra = record("on-a", 13), rb = record("on-b", 14);
    sandbox.set_listing("major minor  #blocks  name\n\n 8 0 1024 sda\tmisc\n");
    ASSERT_EQ(set_bootloader_message(ra.data()), 0);
    sandbox.set_listing("major minor  #blocks  name\n\n 8 16 1024 sdb\tmisc\n");
    ASSERT_EQ(set_bootloader_message(rb.data()), 0);
    std::string expected_a = a, expected_b = b;
    expected_a.replace(2048, kRecord, ra);
    expected_b.replace(2048, kRecord, rb);
    EXPECT_TRUE(vt::read_file("/dev/block/sda") == expected_a);
    EXPECT_TRUE(vt::read_file("/dev/block/sdb") == expected_b);
    std::string got(kRecord, '\0');
    ASSERT_EQ(get_bootloader_message(got.data()), 0);
    EXPECT_EQ(got, rb);
}

TEST_F(BootMessage, TheLoggedCommandIsTheRecordsLeadingText)
{
    file_misc(1 << 20);
    std::string erased = record("anything");
    erased[0] = '\xff';
    std::string unterminated(kRecord, 'c');
    std::string empty = record("");
    const std::pair<std::string, std::string> cases[] = {
        {erased, ""},
        {unterminated, unterminated},
        {empty, ""},
    };
    for (const auto &[r, command] : cases) {
        vt::log_entries().clear();
        ASSERT_EQ(set_bootloader_message(r.data()), 0);
        expect_one_entry(4, "Set boot command \"" + command + "\"\n");
        std::string got(kRecord, '\0');
        ASSERT_EQ(get_bootloader_message(got.data()), 0);
        EXPECT_EQ(got, r);
    }
}

TEST_F(BootMessage, GetNeverWritesAndLogsNothing)
{
    VT_REQUIRE_LOOP_DEVICES();
    // A read-only device: get works, and nothing is opened for writing.
    const std::string content = vt::pattern(1 << 20, 6);
    vt::write_file("/images/misc.img", content);
    sandbox.add_loop_partition_over("misc", "/images/misc.img", {.read_only = true});
    vt::SyscallLog log;
    std::string got(kRecord, '\0');
    ASSERT_EQ(get_bootloader_message(got.data()), 0);
    EXPECT_EQ(got, content.substr(2048, kRecord));
    EXPECT_TRUE(vt::log_entries().empty());
    for (const vt::Syscall &c : log.calls("open"))
        EXPECT_EQ(c.request & O_ACCMODE, static_cast<unsigned long>(O_RDONLY)) << c.path;
    EXPECT_TRUE(log.calls("pwrite").empty());
    EXPECT_EQ(vt::read_file("/images/misc.img"), content);
}

TEST_F(BootMessage, FailuresAreLoggedOnceAtTheStepThatFailed)
{
    const std::string r = record("cmd-two");
    std::string got(kRecord, '\0');
    struct Case {
        const char *what;
        std::string listing;
        uint64_t node_size;  // 0: no node
        std::string logged;
    } cases[] = {
        {"no misc listed", " 179 1 1024 mmcblk0p4\tboot\n", 0, "Can't find misc\n"},
        {"MISC is not misc", " 179 1 1024 mmcblk0p5\tMISC\n", 0, "Can't find misc\n"},
        {"no node for misc", " 179 1 1024 mmcblk0p5\tmisc\n", 0,
         "Can't open misc\n(No such file or directory)\n"},
        {"misc smaller than three pages", " 179 1 4 mmcblk0p5\tmisc\n", 4096,
         "Can't read misc\n(No data available)\n"},
        {"misc listed smaller than three pages on a larger node", " 179 1 4 mmcblk0p5\tmisc\n",
         16384, "Can't read misc\n(No data available)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink("/dev/block/mmcblk0p5");
        std::string content;
        if (c.node_size) {
            content = vt::pattern(c.node_size, 7);
            vt::write_file("/dev/block/mmcblk0p5", content);
        }
        sandbox.set_listing("major minor  #blocks  name\n\n" + c.listing);
        for (bool set : {false, true}) {
            vt::log_entries().clear();
            int fds = vt::open_fd_count();
            vt::StreamCapture err(2);
            EXPECT_EQ(set ? set_bootloader_message(r.data()) : get_bootloader_message(got.data()),
                      -1);
            err.finish();
            expect_one_entry(6, c.logged);
            EXPECT_EQ(vt::open_fd_count(), fds) << "every handle is closed";
        }
        if (c.node_size) {
            EXPECT_EQ(vt::read_file("/dev/block/mmcblk0p5"), content);
        }
    }
}

TEST_F(BootMessage, ANullRecordIsRefused)
{
    file_misc(1 << 20);
    errno = 0;
    EXPECT_EQ(get_bootloader_message(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(set_bootloader_message(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(BootMessage, ADeviceThatFailsTheWriteLeavesMiscAsItWas)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_partition("misc", 1 << 20);
    const std::string old = vt::pattern(1 << 20, 8);
    disk.set_contents(0, old);
    // The record and the rest of the first block go out as one verified
    // block: a device that refuses it twice fails the write.
    disk.fail_next_write(2048);
    disk.fail_next_write(2048);
    const std::string r = record("cmd-three");
    int fds = vt::open_fd_count();
    vt::StreamCapture err(2);
    EXPECT_EQ(set_bootloader_message(r.data()), -1);
    EXPECT_EQ(err.finish(), "blk: write error at 0x00000000 (Input/output error)\n"
                            "blk: write error at 0x00000000 (Input/output error)\n"
                            "blk: write_block failed at 0x00000000\n");
    EXPECT_EQ(vt::open_fd_count(), fds) << "the write handle is closed";
    expect_one_entry(6, "Can't write misc\n(Input/output error)\n");
    EXPECT_EQ(disk.contents(0, 1 << 20), old);
}

TEST_F(BootMessage, ABlockThatReadsBackWrongOnceIsWrittenAgain)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_partition("misc", 1 << 20);
    const std::string old = vt::pattern(1 << 20, 9);
    disk.set_contents(0, old);
    // The read of the image comes first; the corruption is armed for the
    // read-back, once the image has been read.
    const std::string r = record("cmd-four");
    std::string got(kRecord, '\0');
    ASSERT_EQ(get_bootloader_message(got.data()), 0);
    disk.corrupt_next_read(3000);
    vt::StreamCapture err(2);
    EXPECT_EQ(set_bootloader_message(r.data()), 0);
    std::string printed = err.finish();
    const std::string prefix = "blk: verification error at 0x00000000 (";
    EXPECT_EQ(printed.substr(0, prefix.size()), prefix);
    EXPECT_NE(printed.find(")\nblk: wrote block after 1 retries\n"), std::string::npos) << printed;
    expect_one_entry(4, "Set boot command \"cmd-four\"\n");
    std::string expected = old;
    expected.replace(2048, kRecord, r);
    EXPECT_EQ(disk.contents(0, 1 << 20), expected);
}

TEST_F(BootMessage, ABlockThatReadsBackWrongTwiceFailsTheSetWithEIO)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_partition("misc", 1 << 20);
    const std::string old = vt::pattern(1 << 20, 10);
    disk.set_contents(0, old);
    // Armed once the image has been read, as above: both read-backs come
    // back changed, while the writes themselves reach the disk.
    std::string got(kRecord, '\0');
    ASSERT_EQ(get_bootloader_message(got.data()), 0);
    disk.corrupt_next_read(3000);
    disk.corrupt_next_read(3000);
    const std::string r = record("cmd-five");
    int fds = vt::open_fd_count();
    vt::StreamCapture err(2);
    errno = 0;
    EXPECT_EQ(set_bootloader_message(r.data()), -1);
    EXPECT_EQ(errno, EIO);
    // The first message shows errno as the failure found it; the second,
    // the EIO the first failure left.
    EXPECT_EQ(err.finish(), "blk: verification error at 0x00000000 (Success)\n"
                            "blk: verification error at 0x00000000 (Input/output error)\n"
                            "blk: write_block failed at 0x00000000\n");
    expect_one_entry(6, "Can't write misc\n(Input/output error)\n");
    EXPECT_EQ(disk.armed_faults(), 0u);
    EXPECT_EQ(vt::open_fd_count(), fds) << "the write handle is closed";
}

TEST_F(BootMessage, ACloseThatFailsIsLoggedAfterTheBlockWasWritten)
{
    // The fault disk needs what loop devices need. Its file is "misc"
    // itself, so that the write handle's close reaches it.
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_file_partition("mmcblk0p5", "misc", 1 << 20);
    const std::string old = vt::pattern(1 << 20, 11);
    disk.set_contents(0, old);
    disk.fail_next_flush(ENOSPC);
    const std::string r = record("cmd-six");
    int fds = vt::open_fd_count();
    vt::StreamCapture err(2);
    errno = 0;
    EXPECT_EQ(set_bootloader_message(r.data()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(err.finish(), "");
    expect_one_entry(6, "Can't finish misc\n(No space left on device)\n");
    EXPECT_EQ(disk.armed_faults(), 0u);
    EXPECT_EQ(vt::open_fd_count(), fds) << "the write handle is released";
    std::string expected = old;
    expected.replace(2048, kRecord, r);
    EXPECT_TRUE(disk.contents(0, 1 << 20) == expected) << "the verified block is on the disk";
}

TEST_F(BootMessage, ADeviceThatFailsTheReadIsReported)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::FaultDisk &disk = sandbox.add_fault_partition("misc", 1 << 20);
    // A buffered read that fails is tried once more by the kernel.
    disk.fail_next_read(0);
    disk.fail_next_read(0);
    std::string got(kRecord, '\0');
    vt::StreamCapture err(2);
    EXPECT_EQ(get_bootloader_message(got.data()), -1);
    err.finish();
    expect_one_entry(6, "Can't read misc\n(Input/output error)\n");
}

TEST_F(BootMessage, TheExampleProgramSetsACommandAndReadsItBack)
{
    std::string node = file_misc(1 << 20);
    const std::string example = VT_BUILD_DIR "/boot_command";
    vt::ProgramRun run = vt::run_process({example, "boot-recovery"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "boot command: boot-recovery\n");
    EXPECT_EQ(run.err, "log(4): Set boot command \"boot-recovery\"\n");
    EXPECT_EQ(vt::read_range(node, 2048, 14), std::string("boot-recovery\0", 14));

    run = vt::run_process({example});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "boot command: boot-recovery\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
