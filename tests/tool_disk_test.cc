// SPDX-License-Identifier: Apache-2.0
// The varnel tool on whole disks and on the machine's partitions where the
// library alone would not find them, run as a user runs it: disk images made
// with sgdisk and sfdisk, written by name and compared with cmp at the
// partition's offset; the machine's partitions on a kernel that lists no
// names, from a /sys/class/block of the test's own over real loop devices;
// a listing longer than the library reads; a program of the user's run in
// the tool's root; a mount that finds its file system's type; tables that
// lay a partition over another or over the table, patched into good ones;
// a partition of an odd number of sectors, to its last byte. Nothing is
// left attached or mounted.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using json = nlohmann::json;
using vt::describe;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// Partition starts are held in sectors and sizes in bytes, so a start is multiplied by this before
// it meets a file offset: boot_a's 2048 becomes 1048576, which is 1 MiB into the disk.
constexpr uint64_t kSector = 512;

// The board's table, as sgdisk makes it: each partition at a start of its
// own, in sectors, so the test knows its offset.
struct Part {
    const char *name;
    uint64_t start;  // sectors
    uint64_t size;   // bytes
};
// The four lie end to end: boot_a's 8 MiB is 16384 sectors, and 2048 + 16384 = 18432 is where
// system_a starts. A write that runs one byte past its partition therefore lands in the next one.
// Tests use the index as well as the name (2 is misc, and its number in the table is 3), so the
// order matters. Each start is a multiple of 2048, sgdisk's default alignment, and so is not
// rounded.
constexpr Part kBoard[] = {
    {"boot_a", 2048, 8 * MiB},
    {"system_a", 18432, 16 * MiB},
    {"misc", 51200, 1 * MiB},
    {"userdata", 53248, 8 * MiB},
};
// 98304 sectors. userdata ends at sector 69632, which leaves a gap before the backup table in the
// disk's last 33 sectors.
constexpr uint64_t kBoardSize = 48 * MiB;

// Repeatable filler: the same size and seed give the same bytes, and another seed gives other
// ones, so an image can be told from what the disk held before. The unsigned arithmetic wraps by
// definition, so the result is the same on every machine.
std::string bytes_of(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : out) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after few steps:
        // the lowest one merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

int run(const std::vector<std::string> &argv, std::string *output = nullptr)
{
    return vt::run_program(argv, output);
}

// Whether `length` bytes of `a` from `at_a` are those of `b` from `at_b`,
// as cmp tells.
bool same_bytes(const std::string &a, uint64_t at_a, const std::string &b, uint64_t at_b,
                uint64_t length)
{
    // cmp exits with 0 for equal, 1 for different or a file that ends early, and 2 for trouble
    // such as a missing file. The last two both come out as false, so a file that was never
    // written cannot pass as equal.
    return run({"/usr/bin/cmp", "-s", "-n", std::to_string(length), "-i",
                std::to_string(at_a) + ":" + std::to_string(at_b), a, b}) == 0;
}

// The fixture for tests that need real disk images and loop devices. Files that the tool may
// attach are made through made(), and TearDown then checks that no loop device is left over them.
class ToolDisk : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        // A skip inside the base SetUp returns from that function alone, so it has to be asked
        // about here. Without this the checks below would go on in a sandbox that was not set up.
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        // GTEST_SKIP returns from SetUp at the first tool that is missing, and the test body is
        // then not run.
        for (const char *tool : {"/usr/sbin/sgdisk", "/usr/sbin/sfdisk", "/usr/bin/cmp"}) {
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << "needs " << tool << " (Debian: gdisk, fdisk, diffutils)";
        }
    }
    void TearDown() override
    {
        // Mounts can be stacked on one directory, and each call takes off the topmost, so this
        // repeats until the call fails because nothing is mounted there. MNT_DETACH takes a mount
        // off even while it is busy. It comes before the loop device check because a mounted file
        // system holds its device.
        while (umount2("/images/mnt", MNT_DETACH) == 0) {
        }
        // Loop devices that a test itself holds are locals of its body, which are destroyed before
        // TearDown runs. What is found here was left by something else. EXPECT rather than ASSERT
        // lets the check go on to the other paths.
        for (const std::string &path : made_)
            EXPECT_EQ(vt::loops_over(path), std::vector<int>())
                << "loop devices left over " << path;
    }

    // A disk image of bytes of its own, with the board's GPT over them;
    // `options` for sgdisk go before the partitions.
    std::string gpt_board(const std::string &file, const std::vector<Part> &parts,
                          const std::vector<std::string> &options = {})
    {
        // Filler instead of zeros makes a stray erase visible: zeros written into a neighbour or a
        // gap would not show on an empty disk.
        std::string path = made("/images/" + file, bytes_of(kBoardSize, 7));
        std::vector<std::string> argv = {"/usr/sbin/sgdisk"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (size_t i = 0; i < parts.size(); i++) {
            std::string n = std::to_string(i + 1);
            // For boot_a this gives "-n1:2048:+8192K", and the next argument gives "-c1:boot_a".
            argv.push_back("-n" + n + ":" + std::to_string(parts[i].start) + ":+" +
                           std::to_string(parts[i].size / KiB) + "K");
            argv.push_back("-c" + n + ":" + parts[i].name);
        }
        argv.push_back(path);
        std::string said;
        // The ASSERT macros need a function that returns void, so a failure here is recorded and
        // the path is still returned. The test then goes on with a disk that has no good table.
        EXPECT_EQ(run(argv, &said), 0) << said;
        return path;
    }
    // A disk image of `size` bytes with the MBR that sfdisk makes of
    // `script` (its partition lines).
    std::string mbr_disk(const std::string &file, uint64_t size, const std::string &script)
    {
        std::string path = made("/images/" + file, bytes_of(size, 5));
        vt::write_file("/images/sfdisk-script", "label: dos\n" + script);
        std::string said;
        EXPECT_EQ(run({"/bin/sh", "-c", "/usr/sbin/sfdisk -q " + path + " < /images/sfdisk-script"},
                      &said),
                  0)
            << said;
        return path;
    }
    // Writes the file and remembers its path for TearDown. The same path may be made more than
    // once in a test; it is then just checked more than once.
    std::string made(const std::string &path, const std::string &bytes)
    {
        vt::write_file(path, bytes);
        made_.push_back(path);
        return path;
    }
    std::vector<std::string> made_;
};

// A copy that a test may change, as the overlap test for the kernel's partitions does, while
// kBoard stays the reference for offsets.
std::vector<Part> board() { return {std::begin(kBoard), std::end(kBoard)}; }

TEST_F(ToolDisk, WritesAPartitionByNameAndLeavesTheRestOfTheDisk)
{
    const std::string disk = gpt_board("board.img", board());
    // Copied after sgdisk has run, so the comparisons below cover the partition table at both ends
    // of the disk as well as the partitions.
    const std::string before = made("/images/before.img", vt::read_file(disk));
    // Shorter than boot_a's 8 MiB and no whole number of MiB. The last comparison starts where the
    // image ends, at 4 MiB + 4 KiB, so it also proves that the rest of boot_a keeps its old bytes.
    const std::string boot = made("/images/boot.img", bytes_of(3 * MiB + 4 * KiB, 3));
    ToolRun written = run_tool({"--disk", disk, "write", "boot_a", boot});
    ASSERT_EQ(written.status, 0) << describe(written);

    const uint64_t at = kBoard[0].start * kSector, length = 3 * MiB + 4 * KiB;
    EXPECT_TRUE(same_bytes(disk, at, boot, 0, length)) << "boot_a is not the image";
    EXPECT_TRUE(same_bytes(disk, 0, before, 0, at)) << "the bytes before boot_a changed";
    EXPECT_TRUE(same_bytes(disk, at + length, before, at + length, kBoardSize - at - length))
        << "the bytes after the image changed";
}

TEST_F(ToolDisk, ListsEachPartitionUnderItsTablesName)
{
    const std::string disk = gpt_board("board.img", board());
    ToolRun listed = run_tool({"--disk", disk, "partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    // ASSERT, because the loop below indexes the rows up to kBoard's count.
    ASSERT_EQ(table.size(), std::size(kBoard)) << listed.out;
    for (size_t i = 0; i < std::size(kBoard); i++) {
        SCOPED_TRACE(kBoard[i].name);
        EXPECT_EQ(table[i]["name"], kBoard[i].name);
        EXPECT_EQ(table[i]["size"], kBoard[i].size);
        EXPECT_EQ(table[i]["disk"], disk);
        // A partition of an image file has no name in the kernel, so the two fields must agree;
        // the test of the machine's own partitions expects names such as sdz1 there.
        EXPECT_EQ(table[i]["kernel_name"], table[i]["device"]);
        EXPECT_EQ(table[i]["mounted"], false);
        EXPECT_EQ(table[i]["overlaps"], json::array());
    }
    // A table that overlaps nothing is listed as it always was.
    ToolRun shown = run_tool({"--disk", disk, "partitions"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    // MOUNTED must be the last column. The OVERLAPS column appears just when some partition
    // overlaps something, which the tests of contradictory tables check from the other side.
    EXPECT_TRUE(vt::lines(shown.out).at(0).ends_with("  KERNEL  MOUNTED")) << shown.out;
}

TEST_F(ToolDisk, ReadsTheBootMessageOnTheDisksMisc)
{
    const std::string disk = gpt_board("board.img", board());
    // The record lies 2048 bytes into misc.
    std::string record = "boot-recovery";
    // The zeros matter: the file that --raw writes is compared whole, and without them the disk's
    // filler would follow the command's text.
    record.resize(1088, '\0');
    // misc starts at byte 51200 * 512 = 26214400, so the record goes to byte 26216448 of the disk.
    vt::write_range(disk, kBoard[2].start * kSector + 2048, record);
    ToolRun got = run_tool({"--disk", disk, "bootmsg", "get", "--raw", "/images/record"});
    ASSERT_EQ(got.status, 0) << describe(got);
    EXPECT_EQ(vt::read_file("/images/record"), record);
    EXPECT_NE(got.out.find("boot-recovery"), std::string::npos) << got.out;
}

TEST_F(ToolDisk, AnMbrPartitionGoesByItsKernelStyleName)
{
    const std::string disk = made("/images/mbr.img", bytes_of(16 * MiB, 5));
    std::string said;
    // The pipeline's status is that of its last command, so a failure of sfdisk is what reaches
    // the assertion. The doubled backslashes leave \n for the shell's printf to turn into line
    // ends.
    ASSERT_EQ(run({"/bin/sh", "-c",
                   "printf 'label: dos\\nstart=2048, size=8192\\nstart=10240, size=4096\\n' | "
                   "/usr/sbin/sfdisk -q " +
                       disk},
                  &said),
              0)
        << said;
    ToolRun listed = run_tool({"--disk", disk, "partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    ASSERT_EQ(table.size(), 2u) << listed.out;
    // MBR entries carry no name, so "p" and the entry's number stand in for it. The sizes follow
    // from the script: 8192 sectors are 4 MiB and 4096 are 2 MiB.
    EXPECT_EQ(table[0]["name"], "p1");
    EXPECT_EQ(table[0]["size"], 4 * MiB);
    EXPECT_EQ(table[1]["name"], "p2");
    EXPECT_EQ(table[1]["size"], 2 * MiB);

    // Fills p2 to its last byte, so a length limit set too short would show in the comparison.
    const std::string image = made("/images/p2.img", bytes_of(2 * MiB, 9));
    ToolRun written = run_tool({"--disk", disk, "write", "p2", image});
    ASSERT_EQ(written.status, 0) << describe(written);
    EXPECT_TRUE(same_bytes(disk, 10240 * kSector, image, 0, 2 * MiB));
}

TEST_F(ToolDisk, APartitionOfOddSectorsIsReadWrittenAndErasedToItsLastByte)
{
    // The kernel lists whole KiB: these end 512 bytes past the last one, as
    // a GPT partition of 2047 sectors or an atari one of 9 does.
    struct Odd {
        const char *name;
        uint64_t start;  // sectors
        uint64_t size;   // bytes
    };
    // 2047 sectors are 1023.5 KiB and 9 are 4.5 KiB. odd2047 ends with sector 4094, which leaves
    // sector 4095 as a gap before odd9 at 4096. A write whose length was rounded up to a whole KiB
    // would hit that gap, and one rounded down would miss the last 512 bytes.
    const Odd odd[] = {{"odd2047", 2048, 2047 * kSector}, {"odd9", 4096, 9 * kSector}};
    // Made with sfdisk because its sizes are in sectors, while gpt_board gives sgdisk whole KiB.
    std::string script = "label: gpt\n";
    for (const Odd &p : odd)
        script += "start=" + std::to_string(p.start) +
                  ", size=" + std::to_string(p.size / kSector) + ", name=" + p.name + "\n";
    const std::string disk = made("/images/odd.img", bytes_of(4 * MiB, 6));
    vt::write_file("/images/sfdisk-script", script);
    std::string said;
    ASSERT_EQ(
        run({"/bin/sh", "-c", "/usr/sbin/sfdisk -q " + disk + " < /images/sfdisk-script"}, &said),
        0)
        << said;

    ToolRun listed = run_tool({"--disk", disk, "partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    ASSERT_EQ(table.size(), std::size(odd)) << listed.out;
    for (size_t i = 0; i < std::size(odd); i++)
        EXPECT_EQ(table[i]["size"], odd[i].size) << odd[i].name;

    for (const Odd &p : odd) {
        SCOPED_TRACE(p.name);
        const uint64_t at = p.start * kSector;
        // Taken anew for each partition: by the second round the first partition has been written
        // and erased, and an older copy would report that as damage before odd9.
        const std::string before = made("/images/before.img", vt::read_file(disk));
        // `args` is taken by value, so putting --disk in front leaves the caller's list alone.
        auto tool = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--disk", disk});
            return run_tool(args);
        };
        // The partition holds `bytes` of `file` and then zeros, and the rest
        // of the disk is as it was.
        auto holds = [&](const std::string &file, uint64_t bytes) {
            EXPECT_TRUE(same_bytes(disk, at, file, 0, bytes)) << "the partition is not " << file;
            EXPECT_EQ(vt::read_range(disk, at + bytes, p.size - bytes),
                      std::string(p.size - bytes, '\0'));
            EXPECT_TRUE(same_bytes(disk, 0, before, 0, at)) << "the bytes before it changed";
            EXPECT_TRUE(same_bytes(disk, at + p.size, before, at + p.size, 4 * MiB - at - p.size))
                << "the bytes after it changed";
        };

        const std::string backup = "/images/" + std::string(p.name) + ".backup";
        ToolRun read = tool({"read", p.name, backup});
        ASSERT_EQ(read.status, 0) << describe(read);
        // The size is checked apart from holds(), which compares just the first p.size bytes and
        // would not notice a backup that is too long.
        EXPECT_EQ(vt::read_file(backup).size(), p.size);
        holds(backup, p.size);

        // The seed is the partition's start, so the two images differ and neither matches the
        // disk's own filler, made with seed 6.
        const std::string image = made("/images/" + std::string(p.name) + ".img",
                                       bytes_of(p.size, static_cast<unsigned>(p.start)));
        ToolRun written = tool({"write", p.name, image});
        ASSERT_EQ(written.status, 0) << describe(written);
        holds(image, p.size);
        ToolRun verified = tool({"verify", p.name, image});
        EXPECT_EQ(verified.status, 0) << describe(verified);

        // One byte too long, the smallest excess there is. The partition must still hold the
        // earlier image afterwards, which shows that the refusal comes before the first byte is
        // written.
        const std::string over = made("/images/over.img", bytes_of(p.size + 1, 2));
        ToolRun refused = tool({"write", p.name, over});
        EXPECT_EQ(refused.status, 1) << describe(refused);
        holds(image, p.size);

        // For odd2047 this is 1048064 / 3 = 349354 bytes, or 682 sectors and 170 bytes, so the
        // zeros of --erase-rest have to start in the middle of a sector. For odd9 it is 1536
        // bytes, exactly 3 sectors.
        const std::string part = made("/images/part.img", bytes_of(p.size / 3, 3));
        ToolRun rest = tool({"write", p.name, part, "--erase-rest"});
        ASSERT_EQ(rest.status, 0) << describe(rest);
        holds(part, p.size / 3);

        ToolRun erased = tool({"erase", p.name});
        ASSERT_EQ(erased.status, 0) << describe(erased);
        holds(part, 0);
    }
}

TEST_F(ToolDisk, OfTwoPartitionsWithOneNameTheFirstIsListedAndTheOtherSaid)
{
    // The first boot takes 8192 sectors from 2048, so the second starts right behind it at 10240.
    // The differing sizes, 4 MiB and 2 MiB, tell which of them was listed.
    const std::string disk =
        gpt_board("twice.img", {{"boot", 2048, 4 * MiB}, {"boot", 10240, 2 * MiB}});
    ToolRun listed = run_tool({"--disk", disk, "partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    ASSERT_EQ(table.size(), 1u) << listed.out;
    EXPECT_EQ(table[0]["size"], 4 * MiB);
    // The whole of stderr is compared, so the notice must come once and alone, and the listing on
    // stdout stays pure JSON.
    EXPECT_EQ(listed.err, "varnel: partition 2 of disk " + disk +
                              " is left out: its name boot is partition 1 of disk " + disk +
                              "'s, listed first\n");

    const std::string before = made("/images/before.img", vt::read_file(disk));
    const std::string image = made("/images/boot.img", bytes_of(1 * MiB, 4));
    ToolRun written = run_tool({"--disk", disk, "write", "boot", image});
    ASSERT_EQ(written.status, 0) << describe(written);
    EXPECT_TRUE(same_bytes(disk, 2048 * kSector, image, 0, MiB));
    // Within one disk the first partition takes the name and a write goes through. A name found on
    // two of the machine's disks is refused instead, as a later test checks.
    EXPECT_TRUE(same_bytes(disk, 10240 * kSector, before, 10240 * kSector, 2 * MiB))
        << "the partition left out was written";
}

TEST_F(ToolDisk, WhatIsNoDiskOrNoUseIsRefused)
{
    // Zeros hold no table's signature, so nothing in this file can be taken for a partition table.
    const std::string bare = made("/images/bare.img", std::string(4 * MiB, '\0'));
    const std::string disk = gpt_board("board.img", board());
    const std::string misc = made("/images/misc.img", std::string(MiB, '\0'));
    // Its second partition runs from 5 MiB to 7 MiB, on a file cut to 6.
    const std::string cut =
        mbr_disk("cut.img", 16 * MiB, "start=2048, size=8192\nstart=10240, size=4096\n");
    ASSERT_EQ(truncate(cut.c_str(), 6 * MiB), 0);
    // `status` tells the two kinds of failure apart: 2 for a command line that makes no sense, as
    // with an empty --disk=, and 1 for a request that was understood and refused.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {{"--disk", bare, "partitions"},
         1,
         "varnel: disk " + bare +
             " holds no partition table (GPT or MBR): give a file that holds a whole disk, or "
             "one partition's image with --image NAME=FILE\n"},
        {{"--disk", "/images", "partitions"},
         1,
         "varnel: disk /images is neither a disk image file nor a disk's block device\n"},
        {{"--image", "misc=" + misc, "--disk", disk, "partitions"},
         1,
         "varnel: the name misc is both image " + misc + "'s and partition 3 of disk " + disk +
             "'s\n"},
        {{"--disk", disk, "write", "recovery", misc},
         1,
         "varnel: no partition named recovery on the images and disks given (their partitions "
         "are boot_a, system_a, misc, userdata)\n"},
        {{"--disk", cut, "partitions"},
         1,
         "varnel: partition 2 of disk " + cut +
             " lies beyond the disk's end: the table and the disk disagree\n"},
        {{"--disk=", "partitions"}, 2, "varnel: --disk needs a FILE or a DEVICE\n"},
    };
    const std::string before = vt::read_file(disk);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status) << describe(run);
        // Just the start is compared, so a message may be followed by more text.
        EXPECT_TRUE(run.err.starts_with(c.said)) << run.err;
    }
    // One of the cases asks for a write to this disk under a name it lacks, so the disk must come
    // out byte for byte as it was.
    EXPECT_EQ(vt::read_file(disk), before);
}

TEST_F(ToolDisk, ADiskNeedsRoot)
{
    const std::string disk = gpt_board("board.img", board());
    // Anyone may now read the image, so the refusal cannot come from the file's own permissions.
    chmod(disk.c_str(), 0644);
    ToolRun run = run_tool({"--disk", disk, "partitions"}, {.uid = 65534});
    // This status is the test harness saying that it could not switch to the user. It is ruled out
    // first, so that it is not taken for an answer of the tool.
    ASSERT_NE(run.status, vt::kCannotBecomeUser) << describe(run);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.err, "varnel: --disk " + disk +
                           " needs root: each of the disk's partitions is put on a loop device, "
                           "or a device node, of its own\n");
}

TEST_F(ToolDisk, RunsAProgramOfTheUsersOnTheDisksPartitions)
{
    const std::string disk = gpt_board("board.img", board());
    const std::string program = std::string(VT_BUILD_DIR) + "/partition_size";
    ToolRun run = run_tool({"--disk", disk, "exec", "--", program, "system_a"});
    EXPECT_EQ(run.status, 0) << describe(run);
    // 16777216 is system_a's 16 MiB: the program sees the partition and not the whole 48 MiB disk.
    EXPECT_EQ(run.out, "system_a: 16777216 bytes, I/O block 524288 bytes\n");
    // Its exit status is the tool's.
    run = run_tool({"--disk", disk, "exec", "--", program, "recovery"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("recovery: no such partition"), std::string::npos) << run.err;
    // 1 is also the status of the tool's own refusals, so the case before this does not prove that
    // the program's status is passed on. 7 can hardly come from anything else.
    run = run_tool({"--disk", disk, "exec", "--", "/bin/sh", "-c", "exit 7"});
    EXPECT_EQ(run.status, 7) << describe(run);
}

TEST_F(ToolDisk, MountFindsAnExt4FileSystemsType)
{
    const std::string content = "/images/content";
    ASSERT_EQ(mkdir(content.c_str(), 0755), 0);
    vt::write_file(content + "/hello", "from ext4\n");
    const std::string image = made("/images/data.img", std::string(8 * MiB, '\0'));
    std::string said;
    // The -d option fills the new file system from a directory, so the file is in place without
    // the test having to mount the image itself.
    ASSERT_EQ(run({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-d", content, image}, &said), 0)
        << said;
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    // No --type is given, and the file's text comes out just if the type was found and the mount
    // was in place while the command ran. TearDown unmounts this same directory should a mount
    // outlive the run.
    ToolRun run = run_tool({"--image", "data=" + image, "mount", "data", "/images/mnt", "--",
                            "/bin/cat", "/images/mnt/hello"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "from ext4\n");
    // An explicit type still wins.
    run = run_tool({"--image", "data=" + image, "mount", "data", "/images/mnt", "--type", "ext2",
                    "--read-only", "--", "/bin/true"});
    EXPECT_NE(run.status, 0) << describe(run);
}

// ---- tables that contradict themselves ----

uint64_t little_endian(const std::string &bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The counterpart of little_endian(). Bits of `value` beyond `width` bytes are dropped, and the
// string must already reach to at + width, since it is not made longer here.
void put_little_endian(std::string *bytes, size_t at, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; i++)
        (*bytes)[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// zlib's CRC-32 is the one GPT uses, for the header as well as for the array of entries.
uint32_t crc32_of(const std::string &bytes)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// What sgdisk refuses to make, made of a good GPT: entry `entry` (0 for
// partition 1) moved to LBAs `first` to `last`, and the first or last
// usable LBA moved where given, in both copies of the table, each with its
// CRC32s made anew.
struct GptChange {
    size_t entry;
    uint64_t first, last;
    uint64_t first_usable = 0;  // 0: as it was
    uint64_t last_usable = 0;
};

// Starts with the primary header at LBA 1 and takes the backup's place from it. An ASSERT that
// fails here leaves this function alone: the failure is recorded, but the calling test goes on. To
// leave the primary header damaged, the damage must be done after this call, which makes the
// checksums good again.
void change_gpt(const std::string &disk, const GptChange &change)
{
    uint64_t header_lba = 1;
    for (int copy = 0; copy < 2; copy++) {
        std::string header = vt::read_range(disk, header_lba * kSector, 92);
        ASSERT_EQ(header.substr(0, 8), "EFI PART");
        // The 92 bytes read above have to be the entire header, because its checksum covers as
        // many bytes as this field says.
        ASSERT_EQ(little_endian(header, 12, 4), 92u);
        // Where the entries are is read from the header and not assumed, so the function also
        // works on a table made with -j1024 and on the backup, whose entries lie before its
        // header.
        const uint64_t at = little_endian(header, 72, 8) * kSector;
        const size_t size = little_endian(header, 84, 4);
        std::string entries = vt::read_range(disk, at, little_endian(header, 80, 4) * size);
        // Within an entry the first LBA is at byte 32 and the last at byte 40. With the usual
        // entries of 128 bytes, entry 3 has its first LBA at 3 * 128 + 32 = 416.
        put_little_endian(&entries, change.entry * size + 32, change.first, 8);
        put_little_endian(&entries, change.entry * size + 40, change.last, 8);
        vt::write_range(disk, at, entries);
        // The order counts: the entries' checksum is a field of the header, so it must be final
        // before the header's own checksum is taken.
        put_little_endian(&header, 88, crc32_of(entries), 4);
        if (change.first_usable != 0)
            put_little_endian(&header, 40, change.first_usable, 8);
        if (change.last_usable != 0)
            put_little_endian(&header, 48, change.last_usable, 8);
        // The header's checksum is defined over the header with this field at zero; computed over
        // the old value it would not match.
        put_little_endian(&header, 16, 0, 4);
        put_little_endian(&header, 16, crc32_of(header), 4);
        vt::write_range(disk, header_lba * kSector, header);
        // The header's field for its other copy: in the primary it gives the backup's LBA, the
        // disk's last sector here.
        header_lba = little_endian(header, 32, 8);
    }
}

// An MBR's entry `index` (0 to 3) moved, as sfdisk would not.
void change_mbr_entry(const std::string &disk, size_t index, uint32_t start, uint32_t sectors)
{
    std::string lbas(8, '\0');
    put_little_endian(&lbas, 0, start, 4);
    put_little_endian(&lbas, 4, sectors, 4);
    vt::write_range(disk, 446 + 16 * index + 8, lbas);
}

// What a partition shares with another, or with a part of the table.
struct Shared {
    std::string with;      // the partition's name, or the part of the table
    int number;            // the partition's; 0 for a part of the table
    uint64_t first, last;  // bytes, from the disk's start
};

// The JSON the tool should give for these overlaps, in this order, since arrays compare by
// position. A partition fills "partition" and "number" and leaves "table" null; a part of the
// table does the reverse. No overlaps give an empty array and not null.
json overlaps_json(const std::vector<Shared> &overlaps)
{
    json list = json::array();
    for (const Shared &s : overlaps)
        list.push_back({{"partition", s.number ? json(s.with) : json()},
                        {"number", s.number ? json(s.number) : json()},
                        {"table", s.number ? json() : json(s.with)},
                        {"first_byte", s.first},
                        {"last_byte", s.last}});
    return list;
}

// boot_a's 512 KiB laid over the first half of misc.
constexpr GptChange kBootOverMisc = {0, 51200, 52223};
// In bytes, 26214400 to 26738687. The last LBA, 52223, belongs to the partition, so the last byte
// is the one before sector 52224.
constexpr uint64_t kBootOverMiscFirst = 51200 * kSector, kBootOverMiscLast = 52224 * kSector - 1;

TEST_F(ToolDisk, ATableThatContradictsItselfIsListedWithEachOverlap)
{
    struct Case {
        const char *what;
        // A function, so that each disk is made when its turn comes and not all of them up front.
        std::function<std::string()> disk;
        // By the name of the partition that is listed. An overlap between two partitions has to be
        // given under both names.
        std::map<std::string, std::vector<Shared>> overlaps;  // the others overlap nothing
    };
    const Case cases[] = {
        {"two partitions",
         [&] {
             std::string disk = gpt_board("over-misc.img", board());
             change_gpt(disk, kBootOverMisc);
             return disk;
         },
         {{"boot_a", {{"misc", 3, kBootOverMiscFirst, kBootOverMiscLast}}},
          {"misc", {{"boot_a", 1, kBootOverMiscFirst, kBootOverMiscLast}}}}},
        // The entries at LBA 1024 to 1055, where the header puts them, and
        // not at the usual 2 to 33.
        {"the primary entries where the header puts them",
         [&] {
             std::string disk = gpt_board("moved-entries.img", board(), {"-j1024"});
             // boot_a becomes LBA 34 to 2047, which clears the usual place of the entries and
             // covers the real one. The first usable LBA drops to 34 as well, since the entry
             // would otherwise start below the range the header allows.
             change_gpt(disk, {0, 34, 2047, 34});
             return disk;
         },
         {{"boot_a", {{"primary GPT entries", 0, 1024 * kSector, 1056 * kSector - 1}}}}},
        {"the primary header and entries",
         [&] {
             std::string disk = gpt_board("primary.img", board());
             // LBA 1 is the header and 2 to 33 are the entries, so boot_a covers both in full and
             // two overlaps are expected, in the order they have on the disk.
             change_gpt(disk, {0, 1, 2047, 1});
             return disk;
         },
         {{"boot_a",
           {{"primary GPT header", 0, kSector, 2 * kSector - 1},
            {"primary GPT entries", 0, 2 * kSector, 34 * kSector - 1}}}}},
        // libblkid reads the backup table; the primary's place is the usual.
        {"the primary entries of a damaged header",
         [&] {
             std::string disk = gpt_board("damaged.img", board());
             change_gpt(disk, {0, 10, 2047, 2});
             // Byte 20 lies in the header's checksummed part, so the primary no longer matches its
             // CRC32. The write comes after change_gpt, which would have made the checksum good
             // again. boot_a starts at LBA 10, so it misses the header and covers just entries
             // sectors 10 to 33.
             vt::write_range(disk, kSector + 20, "X");
             return disk;
         },
         {{"boot_a", {{"primary GPT entries", 0, 10 * kSector, 34 * kSector - 1}}}}},
        {"the backup entries and header",
         [&] {
             std::string disk = gpt_board("backup.img", board());
             const uint64_t last = kBoardSize / kSector - 1;
             // `last` is 98303, the disk's final sector, where the backup header lies; its entries
             // are the 32 sectors before it. Raising the last usable LBA along with it keeps
             // userdata within the range the header allows, and the 0 leaves the first usable LBA
             // as it was.
             change_gpt(disk, {3, 53248, last, 0, last});
             return disk;
         },
         {{"userdata",
           {{"backup GPT entries", 0, kBoardSize - 33 * kSector, kBoardSize - kSector - 1},
            {"backup GPT header", 0, kBoardSize - kSector, kBoardSize - 1}}}}},
        {"the MBR",
         [&] {
             std::string disk = mbr_disk("mbr.img", 16 * MiB, "start=2048, size=4096\n");
             // Starting at sector 0, p1 takes in the sector that holds the table itself.
             change_mbr_entry(disk, 0, 0, 4096);
             return disk;
         },
         {{"p1", {{"MBR", 0, 0, kSector - 1}}}}},
        // p1 runs over the extended partition, its first EBR at 8192 and
        // into p5.
        {"the extended partition and a logical one",
         [&] {
             std::string disk = mbr_disk("logical.img", 16 * MiB,
                                         "start=2048, size=4096\nstart=8192, size=20000, type=5\n"
                                         "start=10240, size=2048\nstart=14336, size=2048\n");
             // p1 now ends before sector 2048 + 9000 = 11048. It covers the EBR at 8192, the
             // extended partition up to there, and p5 from 10240, of which the tail up to 12287
             // stays free. p6 at 14336 is not reached. Under p5 just p1 is expected: lying inside
             // its own extended partition is no overlap.
             change_mbr_entry(disk, 0, 2048, 9000);
             return disk;
         },
         {{"p1",
           {{"first EBR", 0, 8192 * kSector, 8193 * kSector - 1},
            {"extended partition 2", 0, 8192 * kSector, 11048 * kSector - 1},
            {"p5", 5, 10240 * kSector, 11048 * kSector - 1}}},
          {"p5", {{"p1", 1, 10240 * kSector, 11048 * kSector - 1}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string disk = c.disk();
        ToolRun listed = run_tool({"--disk", disk, "partitions", "--json"});
        ASSERT_EQ(listed.status, 0) << describe(listed);
        json table = json::parse(listed.out);
        ToolRun shown = run_tool({"--disk", disk, "partitions"});
        ASSERT_EQ(shown.status, 0) << describe(shown);
        std::vector<std::string> rows = vt::lines(shown.out);
        // A heading and then one row for each partition. The loop below relies on the table and
        // the JSON having the same order.
        ASSERT_EQ(rows.size(), table.size() + 1) << shown.out;
        EXPECT_TRUE(rows[0].ends_with("  MOUNTED  OVERLAPS")) << rows[0];
        size_t found = 0;
        for (size_t i = 0; i < table.size(); i++) {
            const std::string name = table[i]["name"];
            SCOPED_TRACE(name);
            auto expected = c.overlaps.find(name);
            std::vector<Shared> overlaps;
            if (expected != c.overlaps.end()) {
                overlaps = expected->second;
                found++;
            }
            EXPECT_EQ(table[i]["overlaps"], overlaps_json(overlaps));
            // The cell lists the names joined by commas without spaces, such as "first
            // EBR,extended partition 2,p5", and shows "-" for a partition that overlaps nothing.
            std::string cell;
            for (const Shared &s : overlaps)
                cell += (cell.empty() ? "" : ",") + s.with;
            EXPECT_TRUE(rows[i + 1].ends_with("  " + (cell.empty() ? "-" : cell))) << rows[i + 1];
        }
        // Without this count, an expected partition missing from the listing would go unnoticed,
        // because the loop just visits the rows that are there.
        EXPECT_EQ(found, c.overlaps.size()) << listed.out;
    }
}

TEST_F(ToolDisk, NoCommandWritesAPartitionTheTableLaysOverAnother)
{
    // The disk for most of the cases: boot_a and misc share 512 KiB, so a write to either must be
    // refused, and the message names the one being written first.
    const std::string board_disk = gpt_board("board.img", board());
    change_gpt(board_disk, kBootOverMisc);
    const std::string mbr = mbr_disk("mbr.img", 16 * MiB, "start=2048, size=4096\n");
    change_mbr_entry(mbr, 0, 0, 4096);
    const std::string image = made("/images/small.img", bytes_of(64 * KiB, 19));
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    const std::string bytes =
        std::to_string(kBootOverMiscFirst) + " to " + std::to_string(kBootOverMiscLast);
    const std::string boot_said = "varnel: partition 1 (boot_a) of disk " + board_disk +
                                  " overlaps partition 3 (misc), bytes " + bytes +
                                  ": the table contradicts itself, and writing boot_a would "
                                  "write misc (no --force lets it: mend the table first)\n";
    const std::string misc_said = "varnel: partition 3 (misc) of disk " + board_disk +
                                  " overlaps partition 1 (boot_a), bytes " + bytes +
                                  ": the table contradicts itself, and writing misc would "
                                  "write boot_a (no --force lets it: mend the table first)\n";
    // `said` is the whole of stderr. The bootmsg and slots commands name no partition, but they
    // write misc and so get its message. --force is tried with three commands and changes nothing.
    // exec can write all the partitions, so it is refused with a wording of its own.
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"write", "boot_a", image}, boot_said},
        {{"write", "boot_a", image, "--force"}, boot_said},
        {{"erase", "boot_a", "--force"}, boot_said},
        {{"format", "boot_a"}, boot_said},
        {{"mount", "boot_a", "/images/mnt", "--", "/bin/true"}, boot_said},
        {{"write", "misc", image}, misc_said},
        {{"bootmsg", "set", "--command", "boot-recovery"}, misc_said},
        {{"bootmsg", "clear", "--force"}, misc_said},
        {{"slots", "set-active", "b"}, misc_said},
        {{"exec", "--", "/bin/true"},
         "varnel: partition 1 (boot_a) of disk " + board_disk +
             " overlaps partition 3 (misc), bytes " + bytes +
             ": the table contradicts itself, and a program given every partition to write "
             "could write misc through boot_a (no --force lets it: mend the table first)\n"},
    };
    // Taken once and compared after all the cases, so a single byte written by one of them fails
    // the test.
    const std::string before = vt::read_file(board_disk);
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--disk", board_disk};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.err, c.said);
    }
    EXPECT_EQ(vt::read_file(board_disk), before) << "the disk was written";

    const std::string mbr_before = vt::read_file(mbr);
    ToolRun run = run_tool({"--disk", mbr, "write", "p1", image});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.err, "varnel: partition 1 (p1) of disk " + mbr +
                           " overlaps the MBR, bytes 0 to 511: the table contradicts itself, and "
                           "writing p1 would write the MBR (no --force lets it: mend the table "
                           "first)\n");
    EXPECT_EQ(vt::read_file(mbr), mbr_before) << "the disk was written";

    // What only reads goes on.
    const std::vector<std::vector<std::string>> reading = {
        {"read", "boot_a", "/images/boot.out"},
        {"verify", "misc", "/images/misc.out"},
        {"bootmsg", "get"},
    };
    // Runs before the loop because the verify case compares misc with this file.
    ASSERT_EQ(run_tool({"--disk", board_disk, "read", "misc", "/images/misc.out"}).status, 0);
    for (const std::vector<std::string> &args : reading) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> all = {"--disk", board_disk};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun read = run_tool(all);
        EXPECT_EQ(read.status, 0) << describe(read);
    }
    // misc's start is the right offset: the patched table puts boot_a there, 512 KiB long. Its old
    // place at sector 2048 would give other bytes.
    EXPECT_TRUE(same_bytes("/images/boot.out", 0, board_disk, kBoard[2].start * kSector, 512 * KiB))
        << "boot_a is not read where the table puts it";
    EXPECT_EQ(vt::read_file(board_disk), before) << "the disk was written";
}

// ---- the machine's partitions ----

using vt::sys_block;

TEST_F(ToolDisk, OnAKernelThatListsNoNamesTheMachinesPartitionsGoByName)
{
    const std::string disk = gpt_board("board.img", board());
    // The disk and its partitions, each a loop device of the test's; the
    // kernel gives two of them a PARTNAME, and the table names the others.
    std::vector<std::unique_ptr<vt::LoopDevice>> loops;
    // Puts a loop device over one stretch of the image, as the kernel has a device for each
    // partition; size 0 means up to the file's end. The vector holds pointers, so the references
    // handed out stay good when it grows, and it keeps the devices attached until the test ends.
    auto loop = [&](uint64_t offset, uint64_t size) -> const vt::LoopDevice & {
        loops.push_back(std::make_unique<vt::LoopDevice>());
        EXPECT_EQ(loops.back()->attach(disk, "/dev/block", {.offset = offset, .size_limit = size}),
                  "");
        return *loops.back();
    };
    const vt::LoopDevice &whole = loop(0, 0);
    std::string listing = "major minor  #blocks  name\n\n";
    // Major 7 is Linux's number for loop devices. This entry under the name sdz refers to the loop
    // device over the whole image, where the table with the missing names can be read.
    sys_block("sdz", "", makedev(7, whole.number()), kBoardSize, 0, "");
    for (size_t i = 0; i < std::size(kBoard); i++) {
        const vt::LoopDevice &part = loop(kBoard[i].start * kSector, kBoard[i].size);
        std::string name = "sdz" + std::to_string(i + 1);
        // boot_a and misc get their names here, while system_a and userdata are left empty and can
        // be named just from the disk's table. The write further down uses system_a for that
        // reason.
        sys_block(name, "sdz", makedev(7, part.number()), kBoard[i].size, static_cast<int>(i + 1),
                  i % 2 == 0 ? kBoard[i].name : "");
        // The columns of /proc/partitions: major, minor, size in KiB and name, such as 8192 for
        // boot_a.
        listing += "   7  " + std::to_string(part.number()) + "  " +
                   std::to_string(kBoard[i].size / KiB) + " " + name + "\n";
    }
    sandbox.set_listing(listing);

    ToolRun listed = run_tool({"partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    ASSERT_EQ(table.size(), std::size(kBoard)) << listed.out;
    for (size_t i = 0; i < std::size(kBoard); i++) {
        EXPECT_EQ(table[i]["name"], kBoard[i].name);
        EXPECT_EQ(table[i]["kernel_name"], "sdz" + std::to_string(i + 1));
        EXPECT_EQ(table[i]["disk"], "sdz");
    }

    const std::string image = made("/images/system.img", bytes_of(2 * MiB, 11));
    ToolRun written = run_tool({"write", "system_a", image});
    ASSERT_EQ(written.status, 0) << describe(written);
    EXPECT_TRUE(same_bytes(disk, kBoard[1].start * kSector, image, 0, 2 * MiB));
    // The sandbox's own listing is as it was.
    EXPECT_EQ(vt::read_file("/proc/partitions"), listing);
}

// The rule is to refuse and not to guess: taking the first match could write the internal disk
// when the stick was meant, or the other way round.
TEST_F(ToolDisk, ANameOnTwoOfTheMachinesDisksIsNeverPickedByOrder)
{
    // An internal disk and a stick made from one image, on a kernel that
    // lists no names: each of the board's names on two partitions.
    std::vector<std::unique_ptr<vt::LoopDevice>> loops;
    std::string listing = "major minor  #blocks  name\n\n";
    std::vector<std::string> disks, before;
    for (const std::string kernel : {"sdy", "sdz"}) {
        const std::string disk = gpt_board(kernel + ".img", board());
        disks.push_back(disk);
        // Each disk gets its own copy to compare with, since sgdisk gives every table fresh
        // identifiers.
        before.push_back(vt::read_file(disk));
        auto loop = [&](uint64_t offset, uint64_t size) -> const vt::LoopDevice & {
            loops.push_back(std::make_unique<vt::LoopDevice>());
            EXPECT_EQ(
                loops.back()->attach(disk, "/dev/block", {.offset = offset, .size_limit = size}),
                "");
            return *loops.back();
        };
        sys_block(kernel, "", makedev(7, loop(0, 0).number()), kBoardSize, 0, "");
        for (size_t i = 0; i < std::size(kBoard); i++) {
            const vt::LoopDevice &part = loop(kBoard[i].start * kSector, kBoard[i].size);
            const std::string name = kernel + std::to_string(i + 1);
            sys_block(name, kernel, makedev(7, part.number()), kBoard[i].size,
                      static_cast<int>(i + 1), kBoard[i].name);
            listing += "   7  " + std::to_string(part.number()) + "  " +
                       std::to_string(kBoard[i].size / KiB) + " " + name + "\n";
        }
    }
    sandbox.set_listing(listing);
    const std::string image = made("/images/boot.img", bytes_of(MiB, 12));
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // Reading is refused like writing, because a backup of the wrong disk is no help either. exec
    // names no partition but would hand over all of them, so the first doubled name, boot_a, stops
    // it.
    const std::vector<Case> cases = {
        {{"write", "boot_a", image},
         "varnel: boot_a is on sdy1 and on sdz1: name the disk with --disk\n"},
        {{"read", "system_a", "/images/backup.img"},
         "varnel: system_a is on sdy2 and on sdz2: name the disk with --disk\n"},
        {{"bootmsg", "get"}, "varnel: misc is on sdy3 and on sdz3: name the disk with --disk\n"},
        {{"exec", "--", "/bin/true"},
         "varnel: boot_a is on sdy1 and on sdz1: name the disk with --disk\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.err, c.said);
    }
    // EXPECT_TRUE around the comparison prints the path on failure, where EXPECT_EQ would print
    // the contents of two 48 MiB files.
    for (size_t i = 0; i < disks.size(); i++)
        EXPECT_TRUE(vt::read_file(disks[i]) == before[i]) << disks[i] << " changed";
    // The refused read must not leave a file behind that looks like a backup.
    EXPECT_NE(access("/images/backup.img", F_OK), 0);

    // The listing shows both, each marked with the other.
    ToolRun listed = run_tool({"partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    EXPECT_NE(listed.err.find("varnel: boot_a is on sdy1,sdz1: a command that names it is "
                              "refused; name the disk with --disk"),
              std::string::npos)
        << describe(listed);
    json table = json::parse(listed.out);
    // Eight rows: a listing leaves out neither partition of a shared name, unlike a name used
    // twice within one disk.
    ASSERT_EQ(table.size(), 2 * std::size(kBoard)) << listed.out;
    for (const json &row : table) {
        SCOPED_TRACE(row.dump());
        const std::string kernel = row["kernel_name"];
        // Swaps the disk's letter and keeps the number, so the row for sdy3 must point to sdz3.
        const std::string other = (kernel[2] == 'y' ? "sdz" : "sdy") + kernel.substr(3);
        EXPECT_EQ(row["same_name_on"], json::array({other}));
    }
    // Named by its disk, the partition is written.
    ToolRun named = run_tool({"--disk", disks[0], "write", "boot_a", image});
    EXPECT_EQ(named.status, 0) << describe(named);
    EXPECT_TRUE(same_bytes(disks[0], kBoard[0].start * kSector, image, 0, MiB));
    EXPECT_TRUE(vt::read_file(disks[1]) == before[1]);
}

TEST_F(ToolDisk, APartitionBeyondWhatTheLibraryReadsIsFoundByName)
{
    // 38 lines, as a phone lists more than the library's 32; misc on line 36.
    std::string misc_path;
    for (int i = 1; i <= 38; i++) {
        std::string kernel = "mmcblk0p" + std::to_string(i);
        std::string name = i == 36 ? "misc" : "part" + std::to_string(i);
        // Each of these partitions is a file of its own, so below the record goes to byte 2048 of
        // misc's file with no partition start added.
        std::string path = sandbox.add_file_partition(kernel, name, 64 * KiB);
        if (i == 36)
            misc_path = path;
    }
    std::string record = "boot-recovery";
    record.resize(1088, '\0');
    vt::write_range(misc_path, 2048, record);

    ToolRun got = run_tool({"bootmsg", "get", "--raw", "/images/record"});
    ASSERT_EQ(got.status, 0) << describe(got);
    EXPECT_EQ(vt::read_file("/images/record"), record);

    ToolRun listed = run_tool({"partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    ASSERT_EQ(table.size(), 38u) << listed.out;
    EXPECT_EQ(table[35]["name"], "misc");
    EXPECT_EQ(table[35]["device"], "mmcblk0p36");
    EXPECT_EQ(table[37]["name"], "part38");
}

}  // namespace

namespace {

TEST_F(ToolDisk, ADisksDeviceGivesItsPartitionsByName)
{
    const std::string disk = gpt_board("board.img", board());
    // Declared before the tool is run, so the device stays attached through both halves of the
    // test. The first half runs with no entry for it under /sys/class/block.
    vt::LoopDevice whole;
    ASSERT_EQ(whole.attach(disk, "/dev/block", {}), "");
    const std::string image = made("/images/misc.img", bytes_of(64 * KiB, 13));

    // No partitions of it in the kernel (no /sys/class/block here): each is
    // a loop device over its stretch of the device.
    ToolRun written = run_tool({"--disk", whole.node(), "write", "misc", image});
    ASSERT_EQ(written.status, 0) << describe(written);
    EXPECT_TRUE(same_bytes(disk, kBoard[2].start * kSector, image, 0, 64 * KiB));

    // The kernel's own partitions of it, where it has them: their nodes,
    // named from PARTNAME, else from the table.
    std::vector<std::unique_ptr<vt::LoopDevice>> parts;
    // The device number ties this entry to the node given with --disk; that is how sdy's
    // partitions can be found from it.
    sys_block("sdy", "", makedev(7, whole.number()), kBoardSize, 0, "");
    for (size_t i = 0; i < std::size(kBoard); i++) {
        parts.push_back(std::make_unique<vt::LoopDevice>());
        ASSERT_EQ(parts.back()->attach(
                      disk, "/dev/block",
                      {.offset = kBoard[i].start * kSector, .size_limit = kBoard[i].size}),
                  "");
        // boot_a alone gets a PARTNAME. The other three have to be matched with the table's
        // entries to get their names.
        sys_block("sdy" + std::to_string(i + 1), "sdy", makedev(7, parts.back()->number()),
                  kBoard[i].size, static_cast<int>(i + 1), i == 0 ? "boot_a" : "");
    }
    ToolRun listed = run_tool({"--disk", whole.node(), "partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    ASSERT_EQ(table.size(), std::size(kBoard)) << listed.out;
    for (size_t i = 0; i < std::size(kBoard); i++) {
        EXPECT_EQ(table[i]["name"], kBoard[i].name);
        // These are the kernel's names for the partitions. They show that the existing nodes were
        // used and no new loop devices were put over the disk.
        EXPECT_EQ(table[i]["device"], "sdy" + std::to_string(i + 1));
    }
    const std::string boot = made("/images/boot.img", bytes_of(MiB, 17));
    written = run_tool({"--disk", whole.node(), "write", "boot_a", boot});
    ASSERT_EQ(written.status, 0) << describe(written);
    EXPECT_TRUE(same_bytes(disk, kBoard[0].start * kSector, boot, 0, MiB));
}

TEST_F(ToolDisk, TheKernelsPartitionsOfADiskOverlapAsItsTableLaysThem)
{
    const std::string disk = gpt_board("board.img", board());
    change_gpt(disk, kBootOverMisc);
    vt::LoopDevice whole;
    ASSERT_EQ(whole.attach(disk, "/dev/block", {}), "");
    // The kernel reads the same table: its boot_a lies over misc too.
    std::vector<Part> laid = board();
    // Must agree with the patched table: sectors 51200 to 52223 are 1024 sectors, or 512 KiB. With
    // the board's own start and size the kernel's partition and the table's entry would differ.
    laid[0] = {"boot_a", kBootOverMisc.first, 512 * KiB};
    std::vector<std::unique_ptr<vt::LoopDevice>> parts;
    sys_block("sdy", "", makedev(7, whole.number()), kBoardSize, 0, "");
    for (size_t i = 0; i < laid.size(); i++) {
        parts.push_back(std::make_unique<vt::LoopDevice>());
        ASSERT_EQ(
            parts.back()->attach(disk, "/dev/block",
                                 {.offset = laid[i].start * kSector, .size_limit = laid[i].size}),
            "");
        // No PARTNAME for any of them, so the names in the rows and in the refusal come from the
        // table.
        sys_block("sdy" + std::to_string(i + 1), "sdy", makedev(7, parts.back()->number()),
                  laid[i].size, static_cast<int>(i + 1), "");
    }
    ToolRun listed = run_tool({"--disk", whole.node(), "partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json table = json::parse(listed.out);
    ASSERT_EQ(table.size(), laid.size()) << listed.out;
    EXPECT_EQ(table[0]["device"], "sdy1");
    EXPECT_EQ(table[0]["overlaps"],
              overlaps_json({{"misc", 3, kBootOverMiscFirst, kBootOverMiscLast}}));
    // Row 2 is misc, number 3 in the table. The overlap must be told from its side too, with the
    // same bytes.
    EXPECT_EQ(table[2]["overlaps"],
              overlaps_json({{"boot_a", 1, kBootOverMiscFirst, kBootOverMiscLast}}));

    const std::string before = vt::read_file(disk);
    const std::string image = made("/images/boot.img", bytes_of(64 * KiB, 23));
    ToolRun written = run_tool({"--disk", whole.node(), "write", "boot_a", image});
    EXPECT_EQ(written.status, 1) << describe(written);
    // The refusal is the one given for an image file, with the device's node as the disk: using
    // the kernel's own partition nodes does not get round the check.
    EXPECT_EQ(written.err, "varnel: partition 1 (boot_a) of disk " + whole.node() +
                               " overlaps partition 3 (misc), bytes " +
                               std::to_string(kBootOverMiscFirst) + " to " +
                               std::to_string(kBootOverMiscLast) +
                               ": the table contradicts itself, and writing boot_a would write "
                               "misc (no --force lets it: mend the table first)\n");
    EXPECT_EQ(vt::read_file(disk), before) << "the disk was written";
}

}  // namespace
