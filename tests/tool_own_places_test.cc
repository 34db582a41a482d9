// SPDX-License-Identifier: Apache-2.0
// A command's destinations are never its own images, disks or partitions,
// and an image is never written onto the partition it comes from, under
// whatever name the user gives them: the same file by another spelling or
// a hard link, a loop device over it, a partition of it. Each refusal
// leaves every file byte for byte as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using vt::describe;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

class ToolOwnPlaces : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        vt::write_file("/images/sys.img", vt::pattern(MiB, 3));
        ASSERT_EQ(link("/images/sys.img", "/images/hard.img"), 0);
        ASSERT_EQ(symlink("sys.img", "/images/soft.img"), 0);
        vt::write_file("/images/misc.img", vt::pattern(MiB, 4));
        vt::write_file("/images/other.img", vt::pattern(MiB, 5));
    }

    // Runs `args`, which must be refused with `said` in its message, every
    // image as it was.
    void expect_refused(const std::vector<std::string> &args, const std::string &said)
    {
        const std::vector<std::string> files = {"/images/sys.img", "/images/misc.img",
                                                "/images/other.img"};
        std::vector<std::string> before;
        for (const std::string &file : files)
            before.push_back(vt::read_file(file));
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(said), std::string::npos) << describe(run);
        EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << describe(run);
        for (size_t i = 0; i < files.size(); i++)
            EXPECT_TRUE(vt::read_file(files[i]) == before[i]) << files[i] << " changed";
    }
};

TEST_F(ToolOwnPlaces, ADestinationThatIsTheImageReadIsRefusedUnderEverySpelling)
{
    const std::vector<std::string> sys = {"--image", "sys=/images/sys.img"};
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    auto with = [](std::vector<std::string> head, const std::vector<std::string> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Case> cases = {
        {with(sys, {"read", "sys", "/images/sys.img"}), "DEST /images/sys.img is image"},
        {with(sys, {"read", "sys", "/images/./sys.img"}), "is image /images/sys.img"},
        {with(sys, {"read", "sys", "/images/../images/sys.img"}), "is image /images/sys.img"},
        {with(sys, {"read", "sys", "/images/hard.img"}), "DEST /images/hard.img is image"},
        {with(sys, {"read", "sys", "/images/soft.img"}), "DEST /images/soft.img is image"},
        {with(sys, {"read", "sys", "/proc/self/root/images/sys.img"}), "is image"},
        // Another image the command lists is its own too.
        {with({"--image", "sys=/images/sys.img", "--image", "other=/images/other.img"},
              {"read", "sys", "/images/other.img"}),
         "DEST /images/other.img is image /images/other.img"},
        {with(sys, {"read", "sys", "/images/out.img", "--bmap", "/images/hard.img"}),
         "--bmap /images/hard.img is image /images/sys.img"},
        {with({"--image", "misc=/images/misc.img"},
              {"bootmsg", "get", "--raw", "/images/../images/misc.img"}),
         "--raw /images/../images/misc.img is image /images/misc.img"},
        {with(sys, {"write", "sys", "/images/hard.img"}),
         "partition sys is SOURCE /images/hard.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        expect_refused(c.args, c.said);
    }
    EXPECT_NE(access("/images/out.img", F_OK), 0) << "a refused read made its DEST";
    // Standard output appended to the image read is the image too.
    ToolRun appended = vt::run_tool_redirected(
        {"--image", "sys=/images/sys.img", "read", "sys", "-"}, ">> /images/sys.img");
    EXPECT_EQ(appended.status, 1) << describe(appended);
    EXPECT_NE(appended.err.find("DEST (standard output) is image /images/sys.img"),
              std::string::npos)
        << describe(appended);
    EXPECT_EQ(vt::read_file("/images/sys.img"), vt::pattern(MiB, 3));
}

TEST_F(ToolOwnPlaces, LoopDevicesAndPartitionsAreTheFilesAndDisksBehindThem)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::LoopDevice over_sys;
    ASSERT_EQ(over_sys.attach("/images/sys.img", "/dev/block", {}), "");
    const std::string loop = over_sys.node();
    // A machine partition on a loop device over a file: the file is the
    // partition.
    const std::string misc_loop =
        sandbox.add_loop_partition_over("misc", "/images/misc.img").node();
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--image", "sys=/images/sys.img", "read", "sys", loop},
         "DEST " + loop + " is a loop device over image /images/sys.img"},
        {{"--image", "misc=/images/sys.img", "bootmsg", "get", "--raw", loop},
         "is a loop device over image /images/sys.img"},
        {{"read", "misc", "/images/misc.img"},
         "DEST /images/misc.img is the file behind partition misc"},
        {{"read", "misc", misc_loop}, "DEST " + misc_loop + " is partition misc"},
        {{"bootmsg", "get", "--raw", "/images/misc.img"}, "is the file behind partition misc"},
        {{"write", "misc", misc_loop}, "partition misc is SOURCE " + misc_loop},
        {{"write", "misc", "/images/misc.img"}, "is a loop device over SOURCE /images/misc.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        expect_refused(c.args, c.said);
    }
    // Nothing in common is no refusal.
    ToolRun read = run_tool({"read", "misc", "/images/other.img"});
    EXPECT_EQ(read.status, 0) << describe(read);
    EXPECT_EQ(vt::read_file("/images/other.img"), vt::pattern(MiB, 4));
}

TEST_F(ToolOwnPlaces, ADisksFileAndItsPartitionsAreOnePlace)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
    const std::string disk = "/images/board.img";
    vt::write_file(disk, vt::pattern(8 * MiB, 6));
    std::string said;
    ASSERT_EQ(vt::run_program({"/usr/sbin/sgdisk", "-n1:2048:+1M", "-c1:misc", "-n2:0:+2M",
                               "-c2:system_a", disk},
                              &said),
              0)
        << said;
    const std::string table = vt::read_file(disk);
    ASSERT_EQ(link(disk.c_str(), "/images/board-link.img"), 0);
    vt::LoopDevice over_disk;
    ASSERT_EQ(over_disk.attach(disk, "/dev/block", {}), "");
    const std::string loop = over_disk.node();
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--disk", disk, "read", "misc", "/images/board-link.img"},
         "DEST /images/board-link.img is disk " + disk},
        {{"--disk", disk, "read", "misc", loop}, "is a loop device over disk " + disk},
        {{"--disk", loop, "read", "misc", disk}, "DEST " + disk + " is the file behind disk"},
        {{"--disk", disk, "bootmsg", "get", "--raw", "/images/../images/board.img"},
         "is disk " + disk},
        {{"--disk", disk, "write", "system_a", "/images/board-link.img"},
         "partition system_a is a loop device over SOURCE /images/board-link.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << describe(run);
        EXPECT_TRUE(vt::read_file(disk) == table) << "the disk changed";
    }
}

}  // namespace
