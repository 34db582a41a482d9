// SPDX-License-Identifier: Apache-2.0
// One owner at a time: a command that writes an image owns it for its whole
// run, one that reads it shares it. Another varnel that would write it, or
// read it while it is written, is refused at once, naming the process that
// holds it, or waits for it with --wait; every path to the file meets the
// same lock, a loop device over it (and one over that) included.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using vt::describe;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t MiB = 1024 * 1024;

class ToolOwner : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        vt::write_file("/images/sys.img", vt::pattern(MiB, 1));
        ASSERT_EQ(link("/images/sys.img", "/images/hard.img"), 0);
        vt::write_file("/images/source.img", vt::pattern(MiB, 2));
    }
};

TEST_F(ToolOwner, AnImageInUseByAnotherVarnelIsRefusedOrWaitedFor)
{
    // A program run on the image holds it as a writer does, for as long as
    // the program runs.
    vt::ToolInBackground holder(
        {"--image", "sys=/images/sys.img", "exec", "--", "/bin/sleep", "2"});
    for (int i = 0; i < 500 && !vt::locked("/images/sys.img"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(vt::locked("/images/sys.img")) << "the first varnel never locked the image";
    const std::string by = "is being written by another varnel, process " +
                           std::to_string(holder.pid()) + ": give --wait to wait for it";
    struct Case {
        std::vector<std::string> args;
        std::string image;
    };
    const std::vector<Case> cases = {
        {{"--image", "sys=/images/sys.img", "write", "sys", "/images/source.img"},
         "/images/sys.img"},
        {{"--image", "sys=/images/hard.img", "write", "sys", "/images/source.img", "--force"},
         "/images/hard.img"},
        {{"--image", "sys=/images/sys.img", "read", "sys", "/images/backup.img"},
         "/images/sys.img"},
        {{"--image", "misc=/images/sys.img", "bootmsg", "get"}, "/images/sys.img"},
        {{"--image", "sys=/images/sys.img", "verify", "sys", "/images/source.img"},
         "/images/sys.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        ToolRun run = run_tool(c.args);
        // For verify, an image it cannot have is trouble.
        EXPECT_EQ(run.status, c.args[2] == "verify" ? 2 : 1) << describe(run);
        EXPECT_NE(run.err.find("image " + c.image + " " + by), std::string::npos) << describe(run);
    }
    EXPECT_EQ(vt::read_file("/images/sys.img"), vt::pattern(MiB, 1));
    EXPECT_NE(access("/images/backup.img", F_OK), 0);
    // --wait waits for the holder to go, then writes.
    ToolRun waited = run_tool(
        {"--wait", "--image", "sys=/images/sys.img", "write", "sys", "/images/source.img"});
    EXPECT_EQ(waited.status, 0) << describe(waited);
    EXPECT_NE(waited.err.find("image /images/sys.img is being written by another varnel, process " +
                              std::to_string(holder.pid()) + ": waiting for it (--wait)"),
              std::string::npos)
        << describe(waited);
    EXPECT_EQ(holder.wait().status, 0);
    EXPECT_EQ(vt::read_file("/images/sys.img"), vt::pattern(MiB, 2));
}

TEST_F(ToolOwner, ReadersShareAnImageAndKeepWritersOff)
{
    // Another program's shared lock stands for a reader.
    vt::UniqueFd reader(open("/images/sys.img", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(reader.get(), LOCK_SH | LOCK_NB), 0);
    ToolRun read = run_tool({"--image", "sys=/images/sys.img", "read", "sys", "/images/b.img"});
    EXPECT_EQ(read.status, 0) << describe(read);
    EXPECT_EQ(vt::read_file("/images/b.img"), vt::pattern(MiB, 1));
    ToolRun write =
        run_tool({"--image", "sys=/images/sys.img", "write", "sys", "/images/source.img"});
    EXPECT_EQ(write.status, 1) << describe(write);
    EXPECT_NE(
        write.err.find("image /images/sys.img is in use: process " + std::to_string(getpid())),
        std::string::npos)
        << describe(write);
    EXPECT_EQ(vt::read_file("/images/sys.img"), vt::pattern(MiB, 1));
}

}  // namespace

namespace {

TEST_F(ToolOwner, APartitionBeingWrittenIsRefusedToASecondWriterAndToAReader)
{
    VT_REQUIRE_LOOP_DEVICES();
    // Long enough to be caught writing: every block written synchronously
    // and read back.
    constexpr uint64_t kSize = 192 * MiB;
    const std::string node = sandbox.add_loop_partition("big", kSize).node();
    vt::write_file("/images/big-source.img", vt::pattern(kSize, 3));
    vt::ToolInBackground first({"write", "big", "/images/big-source.img"});
    for (int i = 0; i < 1000 && !vt::locked(node); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(vt::locked(node)) << "the first write never locked the partition's disk";
    const std::string by = "partition big is being written by another varnel, process " +
                           std::to_string(first.pid()) + ": give --wait to wait for it";
    ToolRun second = run_tool({"write", "big", "/images/source.img", "--force"});
    ToolRun reader = run_tool({"read", "big", "/images/backup.img"});
    ToolRun done = first.wait();
    EXPECT_EQ(done.status, 0) << describe(done);
    for (const ToolRun *run : {&second, &reader}) {
        EXPECT_EQ(run->status, 1) << describe(*run);
        EXPECT_NE(run->err.find(by), std::string::npos) << describe(*run);
    }
    EXPECT_NE(access("/images/backup.img", F_OK), 0);
    EXPECT_TRUE(vt::read_file(node) == vt::pattern(kSize, 3)) << "the partition is not the image";
}

}  // namespace

namespace {

TEST_F(ToolOwner, AWriterThroughALoopDeviceAndOneThroughItsFileMeetAtTheFile)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
    const std::string disk = "/images/board.img";
    ASSERT_EQ(vt::make_gpt_disk(disk, 8 * MiB,
                                {"-n1:2048:+1M", "-c1:boot_a", "-n2:0:+2M", "-c2:system_a"}),
              "");
    const std::string table = vt::read_file(disk);
    vt::LoopDevice over_disk, over_loop;
    ASSERT_EQ(over_disk.attach(disk, "/dev/block", {}), "");
    ASSERT_EQ(over_loop.attach(over_disk.node(), "/dev/block", {}), "");
    const std::string loop = over_disk.node(), stacked = over_loop.node();
    // A machine partition on a loop device over a file of its own.
    vt::write_file("/images/misc.img", vt::pattern(MiB, 4));
    sandbox.add_loop_partition_over("misc", "/images/misc.img");
    const std::string source = "/images/source.img";
    const std::string by_us = " is in use: process " + std::to_string(getpid());
    // Another program's shared lock on the file, or on a loop device over
    // it, stands for a reader through that path.
    struct Case {
        std::string held;
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {disk, {"--disk", loop, "write", "boot_a", source}, "disk " + loop + "'s file " + disk},
        {disk,
         {"--disk", stacked, "write", "boot_a", source},
         "disk " + stacked + "'s file " + disk},
        {loop,
         {"--disk", stacked, "write", "boot_a", source},
         "disk " + stacked + "'s disk " + loop},
        {"/images/misc.img", {"write", "misc", source}, "partition misc's file /images/misc.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        vt::UniqueFd reader(open(c.held.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(reader.get(), LOCK_SH | LOCK_NB), 0);
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(c.said + by_us), std::string::npos) << describe(run);
    }
    EXPECT_TRUE(vt::read_file(disk) == table) << "the disk was written";
    EXPECT_EQ(vt::read_file("/images/misc.img"), vt::pattern(MiB, 4));

    // A varnel through the loop device holds the file too: one through the
    // file is refused, or waits with --wait.
    vt::ToolInBackground holder({"--disk", stacked, "exec", "--", "/bin/sleep", "2"});
    for (int i = 0; i < 500 && !vt::locked(disk); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(vt::locked(disk)) << "a varnel through " << stacked << " never locked " << disk;
    const std::string by = " is being written by another varnel, process " +
                           std::to_string(holder.pid()) + ": give --wait to wait for it";
    ToolRun writer = run_tool({"--disk", disk, "write", "boot_a", source});
    EXPECT_EQ(writer.status, 1) << describe(writer);
    EXPECT_NE(writer.err.find("disk " + disk + by), std::string::npos) << describe(writer);
    ToolRun reader = run_tool({"--disk", loop, "read", "boot_a", "/images/backup.img"});
    EXPECT_EQ(reader.status, 1) << describe(reader);
    EXPECT_NE(reader.err.find("disk " + loop + by), std::string::npos) << describe(reader);
    EXPECT_TRUE(vt::read_file(disk) == table) << "the disk was written";
    ToolRun waited = run_tool({"--wait", "--disk", disk, "write", "boot_a", source});
    EXPECT_EQ(waited.status, 0) << describe(waited);
    EXPECT_EQ(holder.wait().status, 0);
    EXPECT_TRUE(vt::read_range(disk, 2048 * 512, MiB) == vt::pattern(MiB, 2));
}

}  // namespace
