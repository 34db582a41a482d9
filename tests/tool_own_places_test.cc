// SPDX-License-Identifier: Apache-2.0
// A command's destinations are never its own images, disks or partitions,
// and an image is never written onto the partition it comes from, under
// whatever name the user gives them: the same file by another spelling or
// a hard link, a file not made yet under two names, a loop device over it
// (or over a loop device over it), a partition of it, a file on a file
// system that lives on it. Each refusal leaves every file byte for byte as
// it was.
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

// SetUp gives a test three 1 MiB images filled from different pattern seeds (3, 4 and 5), so a
// copy that lands in the wrong file shows up in its bytes. hard.img and soft.img are two more
// names for sys.img. A test adds its own loop devices, disk and mounts, then runs a table of
// commands, mostly through expect_refused.
class ToolOwnPlaces : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        // A skip inside the base SetUp returns from that function alone, so without this check the
        // lines below would still go on to write under /images.
        if (IsSkipped())
            return;
        vt::write_file("/images/sys.img", vt::pattern(MiB, 3));
        // A hard link has the same inode and no target to follow, so comparing resolved paths
        // cannot tell that it is sys.img; the file's identity has to be compared.
        ASSERT_EQ(link("/images/sys.img", "/images/hard.img"), 0);
        // The target is relative, so it resolves against the directory that holds the link and
        // names /images/sys.img.
        ASSERT_EQ(symlink("sys.img", "/images/soft.img"), 0);
        vt::write_file("/images/misc.img", vt::pattern(MiB, 4));
        vt::write_file("/images/other.img", vt::pattern(MiB, 5));
    }
    void TearDown() override
    {
        // Tests that mount nothing lose nothing here: umount2 fails at once on a directory that is
        // missing or is no mount point. The inner loop repeats until that failure, which also
        // clears mounts stacked on one another, and MNT_DETACH takes a mount away even while it is
        // busy. Being in TearDown, this also runs after an ASSERT has cut a test short.
        for (const char *mount_point : {"/images/mnt", "/images/mnt2"}) {
            while (umount2(mount_point, MNT_DETACH) == 0) {
            }
        }
    }

    // Runs `args`, which must be refused with `said` in its message, every
    // image as it was.
    void expect_refused(const std::vector<std::string> &args, const std::string &said)
    {
        // These three are the images compared. A test that puts fs.img or board.img at stake has
        // to check those, or what is mounted from them, by itself.
        const std::vector<std::string> files = {"/images/sys.img", "/images/misc.img",
                                                "/images/other.img"};
        // The contents are read afresh on each call, not taken from the SetUp seeds, so a call
        // still holds after a test has changed an image on purpose.
        std::vector<std::string> before;
        for (const std::string &file : files)
            before.push_back(vt::read_file(file));
        ToolRun run = run_tool(args);
        // These are EXPECTs, so a wrong status still lets the message and the files be checked,
        // and the caller's loop goes on to its next case.
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(said), std::string::npos) << describe(run);
        // This wording is demanded of every refusal passed through here, on top of the caller's
        // own text, so the helper does not suit a refusal that is worded without it.
        EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << describe(run);
        // EXPECT_TRUE over == makes a mismatch print the file's name instead of two strings of 1
        // MiB.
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
    // `head` is taken by value, so the shared `sys` options stay as they are for the next case.
    // With sys and {"read", "sys", X} the result is --image sys=/images/sys.img read sys X.
    auto with = [](std::vector<std::string> head, const std::vector<std::string> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // `said` is matched as a substring of standard error. The destination is expected as the user
    // typed it, while the image is named as --image gave it: reading to /images/hard.img must
    // speak of both hard.img and sys.img. The /proc/self/root spelling passes through a link to
    // the process's own root directory, so cleaning up dots and slashes in the text would not
    // reveal it.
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
        // One file given as two images.
        {with({"--image", "sys=/images/sys.img", "--image", "other=/images/hard.img"},
              {"read", "sys", "/images/out.img"}),
         "image /images/hard.img is image /images/sys.img: one file is given as one image or "
         "disk only"},
        // A file not made yet, under two spellings, or through a link to it.
        {with(sys, {"read", "sys", "/images/new.img", "--bmap", "/images/./new.img"}),
         "--bmap /images/./new.img is DEST /images/new.img: each would be written over the other"},
        {with(sys, {"read", "sys", "/images/dangling.img", "--bmap", "/images/new2.img"}),
         "--bmap /images/new2.img is DEST /images/dangling.img"},
    };
    // The table above holds names alone, so the link may be made this late, but it must exist
    // before the loop runs. Its target does not exist: creating dangling.img would create
    // new2.img, which the last case also gives to --bmap.
    ASSERT_EQ(symlink("new2.img", "/images/dangling.img"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        expect_refused(c.args, c.said);
    }
    // access follows links, so a file made through dangling.img would be found here as new2.img.
    for (const char *made : {"/images/out.img", "/images/new.img", "/images/new2.img"})
        EXPECT_NE(access(made, F_OK), 0) << "a refused read made " << made;
    // Standard output appended to the image read is the image too.
    ToolRun appended = vt::run_tool_redirected(
        {"--image", "sys=/images/sys.img", "read", "sys", "-"}, ">> /images/sys.img");
    // Appending matters: `>>` leaves the file's bytes in place when it is opened, whereas `>`
    // would empty sys.img before the tool had a chance to refuse.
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
    // Loop devices over those loop devices, one of them at an offset.
    vt::LoopDevice over_loop, over_misc;
    ASSERT_EQ(over_loop.attach(loop, "/dev/block", {}), "");
    // Byte 0 of this device is byte 65536 of misc.img, and it reaches to the file's end, 960 KiB
    // in all. It starts elsewhere and is shorter than the partition, yet it must still be
    // recognised as the same place.
    ASSERT_EQ(over_misc.attach(misc_loop, "/dev/block", {.offset = 64 * KiB}), "");
    // There are now two chains: stacked over loop over sys.img, and stacked_misc over misc_loop
    // over misc.img. Partition misc is misc_loop, so the commands below that name it without
    // --image or --disk work on the second chain.
    const std::string stacked = over_loop.node(), stacked_misc = over_misc.node();
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // The relation is worded from the side that would be written. A read describes DEST against
    // the image or partition, so misc.img is "the file behind" misc; a write describes the
    // partition against SOURCE, so the same pair becomes "a loop device over" it. Stacked devices
    // must be followed down both levels to reach the file.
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
        {{"--image", "sys=/images/sys.img", "read", "sys", stacked},
         "DEST " + stacked + " is a loop device over image /images/sys.img"},
        {{"read", "misc", stacked_misc},
         "DEST " + stacked_misc + " is a loop device over partition misc"},
        {{"--image", "sys=/images/misc.img", "read", "sys", stacked_misc},
         "DEST " + stacked_misc + " is a loop device over image /images/misc.img"},
        {{"write", "misc", stacked_misc},
         "partition misc is the device behind SOURCE " + stacked_misc},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        expect_refused(c.args, c.said);
    }
    // Nothing in common is no refusal, however deep.
    ToolRun read = run_tool({"read", "misc", "/images/other.img"});
    EXPECT_EQ(read.status, 0) << describe(read);
    // other.img began with seed 5, so finding seed 4 proves that misc was copied into it.
    EXPECT_EQ(vt::read_file("/images/other.img"), vt::pattern(MiB, 4));
    ToolRun deep = run_tool({"read", "misc", stacked});
    EXPECT_EQ(deep.status, 0) << describe(deep);
    // stacked ends in sys.img, which has nothing to do with misc, so this write goes through two
    // loop devices and replaces sys.img's seed 3 with misc's bytes. Both are 1 MiB, so the whole
    // device can be compared.
    EXPECT_TRUE(vt::read_file(stacked) == vt::pattern(MiB, 4)) << "DEST is not the partition";
}

// The refusals are checked in a loop of this test's own, since expect_refused does not compare
// board.img.
TEST_F(ToolOwnPlaces, ADisksFileAndItsPartitionsAreOnePlace)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
    const std::string disk = "/images/board.img";
    vt::write_file(disk, vt::pattern(8 * MiB, 6));
    std::string said;
    // With 512-byte sectors, misc starts at 2048 * 512 = 1 MiB and runs for 1 MiB. A start of 0
    // lets sgdisk choose, which puts system_a right behind it at 2 MiB, up to 4 MiB.
    ASSERT_EQ(vt::run_program({"/usr/sbin/sgdisk", "-n1:2048:+1M", "-c1:misc", "-n2:0:+2M",
                               "-c2:system_a", disk},
                              &said),
              0)
        << said;
    // Despite its name this is the whole 8 MiB file, pattern and partition table together. It has
    // to be read after sgdisk has written to the disk, or every comparison below would fail.
    const std::string table = vt::read_file(disk);
    ASSERT_EQ(link(disk.c_str(), "/images/board-link.img"), 0);
    vt::LoopDevice over_disk;
    ASSERT_EQ(over_disk.attach(disk, "/dev/block", {}), "");
    const std::string loop = over_disk.node();
    // A loop device over that loop device, at misc's stretch.
    vt::LoopDevice over_misc;
    ASSERT_EQ(over_misc.attach(loop, "/dev/block", {.offset = 2048 * 512, .size_limit = MiB}), "");
    const std::string stacked = over_misc.node();
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // stacked covers 1 MiB to 2 MiB, exactly misc, and shares no byte with system_a. Reading
    // system_a into it is still refused, because a destination anywhere on the disk belongs to the
    // disk. When misc is written from it, the two are compared as stretches of bytes, hence
    // "shares bytes with SOURCE".
    const std::vector<Case> cases = {
        {{"--disk", disk, "read", "misc", "/images/board-link.img"},
         "DEST /images/board-link.img is disk " + disk},
        {{"--disk", disk, "read", "misc", loop}, "is a loop device over disk " + disk},
        {{"--disk", loop, "read", "misc", disk}, "DEST " + disk + " is the file behind disk"},
        {{"--disk", disk, "bootmsg", "get", "--raw", "/images/../images/board.img"},
         "is disk " + disk},
        {{"--disk", disk, "write", "system_a", "/images/board-link.img"},
         "partition system_a is a loop device over SOURCE /images/board-link.img"},
        {{"--disk", disk, "read", "system_a", stacked},
         "DEST " + stacked + " is a loop device over disk " + disk},
        {{"--disk", loop, "read", "system_a", stacked},
         "DEST " + stacked + " is a loop device over disk " + loop},
        {{"--disk", disk, "write", "misc", stacked},
         "partition misc shares bytes with SOURCE " + stacked},
        {{"--disk", disk, "--disk", stacked, "write", "misc", "/images/other.img"},
         "disk " + stacked + " is a loop device over disk " + disk +
             ": one file is given as one image or disk only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << describe(run);
        EXPECT_TRUE(vt::read_file(disk) == table) << "the disk changed";
    }
}

TEST_F(ToolOwnPlaces, ADestinationOnAFileSystemThatLivesOnWhatIsReadIsRefused)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
    // An image's file system, mounted through a loop device over it that is
    // a partition of the machine's too.
    vt::make_ext3_image("/images/fs.img", 4 * MiB, "hello");
    const vt::LoopDevice &fs = sandbox.add_loop_partition_over("fsp", "/images/fs.img");
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    ASSERT_EQ(mount(fs.node().c_str(), "/images/mnt", "ext3", 0, nullptr), 0)
        << std::strerror(errno);
    // The mount is writable, so this file can be made on it. It serves as a destination that
    // already exists, next to backup.img which does not and can be placed only by its directory,
    // and later as the SOURCE of a write to fsp.
    vt::write_file("/images/mnt/old.img", "old");
    // A disk whose system_a holds a file system, mounted at its offset.
    const std::string disk = "/images/board.img";
    ASSERT_EQ(vt::make_gpt_disk(disk, 8 * MiB,
                                {"-n1:2048:+1M", "-c1:misc", "-n2:4096:+4M", "-c2:system_a"}),
              "");
    // system_a spans 2 MiB to 6 MiB of the disk, and the 4 MiB image fills it exactly. The two
    // mounts are therefore separate copies, one living on fs.img and the other on board.img.
    vt::write_range(disk, 4096 * 512, vt::read_file("/images/fs.img"));
    vt::LoopDevice system_a;
    // Without size_limit the device would run on past system_a to the end of the disk.
    ASSERT_EQ(system_a.attach(disk, "/dev/block", {.offset = 4096 * 512, .size_limit = 4 * MiB}),
              "");
    ASSERT_EQ(mkdir("/images/mnt2", 0755), 0);
    ASSERT_EQ(mount(system_a.node().c_str(), "/images/mnt2", "ext3", 0, nullptr), 0)
        << std::strerror(errno);
    const std::string on_image = " is on a file system that lives on image /images/fs.img";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // The same mount is refused under two names, as image fs.img and as partition fsp, depending
    // on how the command gives its source. The last case is the reverse: writing fsp would
    // overwrite the file system that SOURCE is being read from, and --force does not lift that.
    const std::vector<Case> cases = {
        {{"--image", "fs=/images/fs.img", "read", "fs", "/images/mnt/backup.img"},
         "DEST /images/mnt/backup.img" + on_image},
        {{"--image", "fs=/images/fs.img", "read", "fs", "/images/mnt/old.img"},
         "DEST /images/mnt/old.img" + on_image},
        {{"--image", "fs=/images/fs.img", "read", "fs", "/images/out.img", "--bmap",
          "/images/mnt/out.bmap"},
         "--bmap /images/mnt/out.bmap" + on_image},
        {{"--image", "misc=/images/fs.img", "bootmsg", "get", "--raw", "/images/mnt/raw"},
         "--raw /images/mnt/raw" + on_image},
        {{"read", "fsp", "/images/mnt/backup.img"},
         "DEST /images/mnt/backup.img is on a file system that lives on partition fsp"},
        // Another partition of the disk read is the disk's too.
        {{"--disk", disk, "read", "misc", "/images/mnt2/backup.img"},
         "DEST /images/mnt2/backup.img is on a file system that lives on disk " + disk},
        {{"write", "fsp", "/images/mnt/old.img", "--force"},
         "partition fsp holds the file system of SOURCE /images/mnt/old.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        expect_refused(c.args, c.said);
    }
    // out.img would lie outside the mounts and is a fitting DEST by itself; its absence shows that
    // the refused --bmap stopped the command before DEST was made.
    for (const char *made : {"/images/mnt/backup.img", "/images/mnt/out.bmap", "/images/mnt/raw",
                             "/images/mnt2/backup.img", "/images/out.img"})
        EXPECT_NE(access(made, F_OK), 0) << "a refused command made " << made;
    EXPECT_EQ(vt::read_file("/images/mnt/old.img"), "old");
    // A file system that lives elsewhere takes a copy.
    ToolRun copy =
        run_tool({"--image", "sys=/images/sys.img", "read", "sys", "/images/mnt/sys.img"});
    // This write does change fs.img underneath the mount, but the bytes being read come from
    // sys.img, so source and destination have nothing in common.
    EXPECT_EQ(copy.status, 0) << describe(copy);
    EXPECT_TRUE(vt::read_file("/images/mnt/sys.img") == vt::pattern(MiB, 3));
}

}  // namespace
