// SPDX-License-Identifier: Apache-2.0
// An image or disk file under a loop device that someone uses is refused to
// every command that writes it, as a mounted partition is: a file mounted
// as `mount -o loop` does it, a stretch of a disk image mounted at its
// offset, a loop device another program holds, whichever loop device over
// the file the disk is given as. A loop device nobody uses, or one over
// another stretch of the disk, stops nothing.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using vt::describe;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

class ToolLoopUsers : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        vt::write_file("/images/source.img", vt::pattern(64 * KiB, 9));
        mkdir("/images/mnt", 0755);
    }
    void TearDown() override
    {
        while (umount2("/images/mnt", MNT_DETACH) == 0) {
        }
    }

    void mount_loop(const vt::LoopDevice &loop)
    {
        ASSERT_EQ(mount(loop.node().c_str(), "/images/mnt", "ext3", 0, nullptr), 0)
            << std::strerror(errno);
    }

    // Each of `commands` refused naming the loop device, `file` byte for
    // byte as it was.
    void expect_refused(const std::vector<std::vector<std::string>> &commands,
                        const std::string &file, const std::string &said)
    {
        const std::string before = vt::read_file(file);
        for (const std::vector<std::string> &args : commands) {
            SCOPED_TRACE(args[2] + " " + args[3] + " " + args.back());
            ToolRun run = run_tool(args);
            EXPECT_EQ(run.status, 1) << describe(run);
            EXPECT_NE(run.err.find(said), std::string::npos) << describe(run);
            EXPECT_TRUE(vt::read_file(file) == before) << file << " was written";
        }
    }
};

TEST_F(ToolLoopUsers, AnImageMountedThroughALoopDeviceIsNeverWritten)
{
    vt::make_ext3_image("/images/fs.img", 4 * MiB, "hello");
    vt::LoopDevice loop;
    ASSERT_EQ(loop.attach("/images/fs.img", "/dev/block", {}), "");
    mount_loop(loop);
    mkdir("/images/other", 0755);
    const std::vector<std::string> sys = {"--image", "sys=/images/fs.img"};
    const std::vector<std::string> misc = {"--image", "misc=/images/fs.img"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    expect_refused({with(sys, {"write", "sys", "/images/source.img"}),
                    with(sys, {"write", "sys", "/images/source.img", "--force"}),
                    with(sys, {"erase", "sys", "--blocks", "1", "--zero", "--force"}),
                    with(sys, {"format", "sys", "--force"}),
                    with(misc, {"bootmsg", "set", "--command", "x", "--force"}),
                    with(sys, {"mount", "sys", "/images/other"})},
                   "/images/fs.img",
                   "image /images/fs.img backs the loop device " + loop.node() +
                       ", mounted on /images/mnt");
    // Reading it takes nothing from its users.
    ToolRun read = run_tool(with(sys, {"read", "sys", "/images/backup.img"}));
    EXPECT_EQ(read.status, 0) << describe(read);
}

TEST_F(ToolLoopUsers, AStretchOfADiskMountedAtItsOffsetKeepsThatPartitionOnly)
{
    if (access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
    const std::string disk = "/images/board.img";
    ASSERT_EQ(vt::make_gpt_disk(disk, 8 * MiB,
                                {"-n1:2048:+1M", "-c1:misc", "-n2:4096:+4M", "-c2:system_a"}),
              "");
    // system_a holds a file system, mounted as `mount -o loop,offset=` does.
    vt::make_ext3_image("/images/fs.img", 4 * MiB, "hello");
    vt::write_range(disk, 4096 * 512, vt::read_file("/images/fs.img"));
    vt::LoopDevice loop;
    ASSERT_EQ(loop.attach(disk, "/dev/block", {.offset = 4096 * 512, .size_limit = 4 * MiB}), "");
    mount_loop(loop);
    expect_refused({{"--disk", disk, "write", "system_a", "/images/source.img", "--force"},
                    {"--disk", disk, "erase", "system_a", "--blocks", "1", "--zero"}},
                   disk,
                   "disk " + disk + " backs the loop device " + loop.node() +
                       ", mounted on /images/mnt");
    // The disk given as a loop device over its file, or over that.
    vt::LoopDevice over_disk, over_loop;
    ASSERT_EQ(over_disk.attach(disk, "/dev/block", {}), "");
    ASSERT_EQ(over_loop.attach(over_disk.node(), "/dev/block", {}), "");
    for (const std::string &given : {over_disk.node(), over_loop.node()})
        expect_refused({{"--disk", given, "write", "system_a", "/images/source.img", "--force"}},
                       disk,
                       "disk " + given + " shares bytes with the loop device " + loop.node() +
                           ", mounted on /images/mnt: writing the disk would write under it");
    ToolRun other = run_tool({"--disk", disk, "write", "misc", "/images/source.img"});
    EXPECT_EQ(other.status, 0) << describe(other);
    ToolRun through = run_tool({"--disk", over_loop.node(), "write", "misc", "/images/source.img"});
    EXPECT_EQ(through.status, 0) << describe(through);
}

TEST_F(ToolLoopUsers, ALoopDeviceHeldByAnotherIsInUse)
{
    vt::write_file("/images/sys.img", vt::pattern(MiB, 2));
    vt::LoopDevice loop;
    ASSERT_EQ(loop.attach("/images/sys.img", "/dev/block", {}), "");
    // As a mount in another namespace, or a device built over it, holds it.
    vt::UniqueFd holder(open(loop.node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(holder) << std::strerror(errno);
    expect_refused({{"--image", "sys=/images/sys.img", "write", "sys", "/images/source.img"}},
                   "/images/sys.img",
                   "image /images/sys.img backs the loop device " + loop.node() + ", in use");
    holder.reset();
    ToolRun free =
        run_tool({"--image", "sys=/images/sys.img", "write", "sys", "/images/source.img"});
    EXPECT_EQ(free.status, 0) << describe(free);
}

}  // namespace
