// SPDX-License-Identifier: Apache-2.0
// What keeps the varnel tool's writing commands off partitions the running
// system uses, run as a user runs them in the sandbox: real loop devices,
// real mounts, a root file system that is one of the partitions, swap, a
// device the kernel holds, a name listed twice; each refusal with the
// partition byte for byte as it was. And the device's text, escaped on a
// terminal and kept elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

// The summary of a bootmsg set of the command alone.
std::string summary(const std::string &command)
{
    return "set the boot message record at byte 2048 of misc: command '" + command +
           "'; status and recovery as they were\n";
}

using nlohmann::json;
using vt::describe;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// Every command that writes a partition, aimed at "misc".
const std::vector<std::vector<std::string>> kWrites = {
    {"write", "misc", "/images/source.img"},
    {"erase", "misc"},
    {"erase", "misc", "--blocks", "1", "--zero"},
    {"format", "misc"},
    {"bootmsg", "set", "--command", "boot-recovery"},
    {"bootmsg", "set", "--layout=ab", "--status", "x"},
    {"bootmsg", "clear"},
    {"slots", "set-active", "a"},
};

std::string words(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &a : args)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

std::vector<std::string> forced(std::vector<std::string> args)
{
    args.push_back("--force");
    return args;
}

class ToolSafety : public vt::SandboxTest {
protected:
    void TearDown() override
    {
        // A lazy unmount takes what is mounted below along.
        for (const std::string &dir : mounted_)
            umount2(dir.c_str(), MNT_DETACH);
    }

    // An ext3 file system (4 KiB blocks: bytes 1024 to 4095 of block 0 are
    // its superblock and unused, where a boot record may go) of `size`
    // bytes at `path`, holding the folders and files of `content`.
    void make_file_system(const std::string &path, uint64_t size, const std::string &content)
    {
        vt::write_file(path, "");
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        std::string output;
        ASSERT_EQ(vt::run_program({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-d",
                                   content, "-E", "root_owner=0:0", path},
                                  &output),
                  0)
            << output;
    }

    void mount_at(const std::string &source, const std::string &dir, const char *type,
                  unsigned long flags)
    {
        mkdir(dir.c_str(), 0755);
        ASSERT_EQ(mount(source.c_str(), dir.c_str(), type, flags, nullptr), 0)
            << dir << ": " << std::strerror(errno);
        mounted_.insert(mounted_.begin(), dir);
        // The file system notes where it is mounted when a file in it is
        // first opened: done here, and written out with what mounting
        // wrote, before the device is compared.
        if (DIR *folder = opendir(dir.c_str())) {
            while (dirent *entry = readdir(folder)) {
                if (entry->d_type == DT_REG) {
                    vt::UniqueFd(open((dir + "/" + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC));
                    break;
                }
            }
            closedir(folder);
        }
        vt::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd)
            syncfs(fd.get());
    }

    // Runs each of `commands` (and each with --force when `force_too`),
    // which must all be refused with `refusal`, the device unchanged.
    void expect_refused(const std::vector<std::vector<std::string>> &commands, bool force_too,
                        const std::string &device, const std::string &refusal,
                        const std::vector<std::string> &through = {})
    {
        const std::string before = vt::read_file(device);
        for (const auto &command : commands) {
            std::vector<std::vector<std::string>> tried = {command};
            if (force_too)
                tried.push_back(forced(command));
            for (const auto &args : tried) {
                SCOPED_TRACE(words(args));
                std::vector<std::string> argv = through;
                argv.push_back(VT_TOOL);
                argv.insert(argv.end(), args.begin(), args.end());
                ToolRun run = vt::run_process(argv);
                EXPECT_EQ(run.status, 1) << describe(run);
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err, refusal);
                EXPECT_TRUE(vt::read_file(device) == before) << "the device changed";
            }
        }
    }

    std::vector<std::string> mounted_;
};

TEST_F(ToolSafety, AMountedPartitionIsRefusedByEveryWritingCommandUnlessForced)
{
    VT_REQUIRE_LOOP_DEVICES();
    ASSERT_EQ(mkdir("/tmp/content", 0755), 0);
    vt::write_file("/tmp/content/hello", "mounted\n");
    make_file_system("/images/misc.img", 16 * MiB, "/tmp/content");
    const std::string node = sandbox.add_loop_partition_over("misc", "/images/misc.img").node();
    vt::write_file("/images/source.img", vt::pattern(1024, 1));
    mount_at(node, "/tmp/mnt", "ext3", MS_NOATIME);

    const std::string target = "misc (" + node + ")";
    expect_refused(kWrites, false, node,
                   "varnel: " + target +
                       " is mounted on /tmp/mnt: unmount it first, or give --force to write it "
                       "all the same\n");

    // Every mount counts, by the device's number: a bind of the mount too.
    mount_at("/tmp/mnt", "/tmp/again", nullptr, MS_BIND);
    expect_refused({{"bootmsg", "clear"}}, false, node,
                   "varnel: " + target +
                       " is mounted on /tmp/mnt (and 1 more): unmount it first, or give --force "
                       "to write it all the same\n");

    // The kernel itself refuses writes to a device its file system holds,
    // --force or not. A mount whose source names the device, as btrfs's
    // does with a device number of its own, is found by that name; --force
    // passes it, and says so.
    for (const std::string &dir : mounted_)
        ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
    mounted_.clear();
    mount_at(node, "/tmp/mnt", "tmpfs", 0);
    const std::string before = vt::read_file(node);
    expect_refused({{"erase", "misc", "--blocks", "1", "--zero"}}, false, node,
                   "varnel: " + target +
                       " is mounted on /tmp/mnt: unmount it first, or give --force to write it "
                       "all the same\n");
    const std::string note =
        "varnel: " + target + " is mounted on /tmp/mnt; writing it all the same (--force)\n";
    ToolRun write = run_tool(forced({"write", "misc", "/images/source.img"}));
    EXPECT_EQ(write.status, 0) << describe(write);
    EXPECT_EQ(write.err.rfind(note, 0), 0u) << write.err;
    ToolRun set = run_tool(forced({"bootmsg", "set", "--command", "boot-recovery"}));
    EXPECT_EQ(set.status, 0) << describe(set);
    EXPECT_EQ(set.err,
              note + "log I: Set boot command \"boot-recovery\"\n" + summary("boot-recovery"));
    std::string expected = before;
    expected.replace(0, 1024, vt::pattern(1024, 1));
    expected.replace(2048, 32, std::string("boot-recovery") + std::string(19, '\0'));
    EXPECT_TRUE(vt::read_file(node) == expected) << "only what was written changed";
}

TEST_F(ToolSafety, AMountPointIsToldEscapedOnATerminal)
{
    VT_REQUIRE_LOOP_DEVICES();
    std::string why = vt::terminal_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(mkdir("/tmp/content", 0755), 0);
    make_file_system("/images/misc.img", 16 * MiB, "/tmp/content");
    const std::string node = sandbox.add_loop_partition_over("misc", "/images/misc.img").node();
    // The kernel writes the space in the mount table as \040; the escape
    // sequence it leaves as it is.
    const std::string dir = "/tmp/a b\x1b[2J";
    mount_at(node, dir, "ext3", MS_NOATIME);

    const std::string tail = ": unmount it first, or give --force to write it all the same\n";
    ToolRun plain = run_tool({"bootmsg", "clear"});
    EXPECT_EQ(plain.err, "varnel: misc (" + node + ") is mounted on " + dir + tail);
    vt::ToolOptions terminal;
    terminal.terminal_err = true;
    ToolRun shown = run_tool({"bootmsg", "clear"}, terminal);
    EXPECT_EQ(shown.status, 1) << describe(shown);
    EXPECT_EQ(shown.err, "varnel: misc (" + node + ") is mounted on /tmp/a b\\x1b[2J" + tail);
}

// The test's tool runs with a root that is a mounted partition, as a
// system's is: chroot into the mount, the machine's /usr, /proc, /dev and
// the build tree bound into it.
TEST_F(ToolSafety, ThePartitionHoldingTheRootIsNeverWrittenEvenWithForce)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string content = "/tmp/content";
    std::vector<std::string> binds = {"/usr", "/proc", "/dev", VT_BUILD_DIR, VT_SOURCE_DIR};
    for (const std::string &dir : {std::string("/tmp"), std::string("/images")})
        ASSERT_EQ(vt::run_program({"/bin/mkdir", "-p", content + dir}), 0);
    for (const std::string &dir : binds)
        ASSERT_EQ(vt::run_program({"/bin/mkdir", "-p", content + dir}), 0);
    // The loader and libraries are where the machine's root keeps them.
    for (const char *dir : {"/bin", "/lib", "/lib32", "/lib64", "/libx32", "/sbin"}) {
        struct stat st;
        if (lstat(dir, &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            ASSERT_GT(readlink(dir, target, sizeof(target) - 1), 0);
            ASSERT_EQ(symlink(target, (content + dir).c_str()), 0);
        } else {
            ASSERT_EQ(mkdir((content + dir).c_str(), 0755), 0);
            binds.push_back(dir);
        }
    }
    vt::write_file(content + "/images/source.img", vt::pattern(4096, 2));
    vt::write_file(content + "/hello", "the root\n");
    make_file_system("/images/misc.img", 32 * MiB, content);
    const std::string node = sandbox.add_loop_partition_over("misc", "/images/misc.img").node();
    mount_at(node, "/tmp/root", "ext3", MS_NOATIME);
    for (const std::string &dir : binds) {
        ASSERT_EQ(
            mount(dir.c_str(), ("/tmp/root" + dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << dir << ": " << std::strerror(errno);
    }

    expect_refused(kWrites, true, node,
                   "varnel: misc (" + node +
                       ") holds the running system's root file system, mounted on /: varnel "
                       "does not write it, even with --force\n",
                   {"/usr/sbin/chroot", "/tmp/root"});
}

// Swap is a fixture at /proc/swaps, in the sandbox's mount namespace: a
// real swapon is the whole machine's, which would then page to a test's
// loop device, and a test that died would leave a swap area holding a loop
// device that nothing detaches.
TEST_F(ToolSafety, SwapIsNeverWrittenEvenWithForce)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string node = sandbox.add_loop_partition("misc", MiB).node();
    vt::write_file(node, vt::pattern(MiB, 3));
    vt::write_file("/images/source.img", vt::pattern(1024, 4));
    const std::string heading = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    vt::write_file("/tmp/swaps",
                   heading + node + "                      partition\t1020\t\t0\t\t-2\n");
    mount_at("/tmp/swaps", "/proc/swaps", nullptr, MS_BIND);
    expect_refused(kWrites, true, node,
                   "varnel: misc (" + node + ") is in use as swap (" + node +
                       " in /proc/swaps): varnel does not write it, even with --force\n");

    // A swap file on a partition: its path as the kernel writes it, the
    // space as \040.
    ASSERT_EQ(mkdir("/tmp/content", 0755), 0);
    vt::write_file("/tmp/content/swap file", std::string(64 * KiB, '\0'));
    make_file_system("/images/data.img", 16 * MiB, "/tmp/content");
    const std::string data = sandbox.add_loop_partition_over("data", "/images/data.img").node();
    mount_at(data, "/tmp/mnt", "ext3", MS_NOATIME);
    vt::write_file("/tmp/swaps", heading + "/tmp/mnt/swap\\040file\tfile\t60\t0\t-3\n");
    expect_refused({{"erase", "data"}, {"write", "data", "/images/source.img"}}, true, data,
                   "varnel: data (" + data +
                       ") holds /tmp/mnt/swap file, a swap file in use (/proc/swaps): varnel "
                       "does not write it, even with --force\n");
}

TEST_F(ToolSafety, ADeviceTheKernelHoldsForAnotherIsRefusedUnlessForced)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string node = sandbox.add_loop_partition("misc", MiB).node();
    vt::write_file(node, vt::pattern(MiB, 5));
    vt::write_file("/images/source.img", vt::pattern(1024, 6));
    // An exclusive open is how a mount elsewhere, or a device built over
    // this one, holds it.
    vt::UniqueFd holder(open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(holder) << std::strerror(errno);
    const std::string what = "varnel: misc (" + node +
                             ") is in use by the kernel (mounted in another mount namespace, or "
                             "under device-mapper or RAID)";
    expect_refused(kWrites, false, node,
                   what + ": stop what uses it first, or give --force to write it all the same\n");
    ToolRun set = run_tool(forced({"bootmsg", "set", "--command", "held"}));
    EXPECT_EQ(set.status, 0) << describe(set);
    EXPECT_EQ(set.err, what + "; writing it all the same (--force)\n" +
                           "log I: Set boot command \"held\"\n" + summary("held"));
    EXPECT_EQ(vt::read_range(node, 2048, 5), std::string("held\0", 5));
}

TEST_F(ToolSafety, ANameTheListingHoldsTwiceIsRefusedUnlessForced)
{
    // The card's label is cut at its apostrophe: it reads as "misc", and
    // stands before the real one.
    const std::string card = sandbox.add_file_partition("mmcblk1p1", "misc'card", MiB);
    const std::string misc = sandbox.add_file_partition("mmcblk0p5", "misc", MiB);
    vt::write_file(card, vt::pattern(MiB, 7));
    vt::write_file(misc, vt::pattern(MiB, 8));
    vt::write_file("/images/source.img", vt::pattern(1024, 9));
    const std::string what = "varnel: the listing names 2 partitions misc (mmcblk1p1, "
                             "mmcblk0p5), and the library takes the first, mmcblk1p1";
    const std::string real = vt::read_file(misc);
    expect_refused(kWrites, false, card,
                   what + ": check which is which with 'varnel partitions', or give --force to "
                          "write it all the same\n");
    EXPECT_TRUE(vt::read_file(misc) == real);

    ToolRun set = run_tool(forced({"bootmsg", "set", "--command", "card"}));
    EXPECT_EQ(set.status, 0) << describe(set);
    EXPECT_EQ(set.err,
              what + "; writing it all the same (--force)\nlog I: Set boot command \"card\"\n" +
                  summary("card"));
    EXPECT_EQ(vt::read_range(card, 2048, 5), std::string("card\0", 5));
    EXPECT_TRUE(vt::read_file(misc) == real) << "the real misc is not the library's";
}

TEST_F(ToolSafety, TheDevicesTextIsEscapedOnATerminalAndKeptElsewhere)
{
    std::string why = vt::terminal_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string command = "\x1b]0;owned\x07\x1b[2J";
    const std::string status = "ok\r\\";
    const std::string recovery = "recovery\n--wipe_data\n";
    std::string record(1088, '\0');
    record.replace(0, command.size(), command);
    record.replace(32, status.size(), status);
    record.replace(64, recovery.size(), recovery);
    const std::string path = sandbox.add_file_partition("mmcblk0p5", "misc", MiB);
    vt::write_range(path, 2048, record);
    vt::ToolOptions terminal;
    terminal.terminal_out = true;

    const std::string display = "command:  \\x1b]0;owned\\x07\\x1b[2J\n"
                                "status:   ok\\r\\\\\n"
                                "recovery: recovery\\n--wipe_data\\n\n";
    EXPECT_EQ(run_tool({"bootmsg", "get"}, terminal).out, display);
    EXPECT_EQ(run_tool({"bootmsg", "get"}).out, display) << "one field a line, wherever it goes";
    EXPECT_EQ(run_tool({"bootmsg", "get", "--field", "command"}, terminal).out,
              "\\x1b]0;owned\\x07\\x1b[2J\n");
    EXPECT_EQ(run_tool({"bootmsg", "get", "--field", "command"}).out, command + "\n");
    EXPECT_EQ(run_tool({"bootmsg", "get", "--field", "recovery"}).out, recovery + "\n");
    json fields = json::parse(run_tool({"bootmsg", "get", "--json"}, terminal).out);
    EXPECT_EQ(fields["command"], command);
    EXPECT_EQ(fields["status"], status);
    EXPECT_TRUE(run_tool({"bootmsg", "get", "--raw", "-"}, terminal).out == record);

    // Names: control characters, C1 controls as UTF-8, bytes that are no
    // UTF-8 escaped; the rest of UTF-8 shown.
    sandbox.add_file_partition("mmcblk0p6", "ev\x1b[31mil", 8 * KiB);
    sandbox.add_file_partition("mmcblk0p7", "caf\xc3\xa9\xc2\x9b\xff", 8 * KiB);
    ToolRun table = run_tool({"partitions"}, terminal);
    EXPECT_EQ(table.status, 0) << describe(table);
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\nev\\x1b[31mil "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\ncaf\xc3\xa9\\xc2\\x9b\\xff "), std::string::npos) << table.out;
    json listed = json::parse(run_tool({"partitions", "--json"}).out);
    EXPECT_EQ(listed[1]["name"], "ev\x1b[31mil");
}

}  // namespace

namespace {

// A block device that read writes into, as DEST or on standard output, is
// a write target like any partition: refused while mounted, with nothing
// written; once free it takes the backup.
TEST_F(ToolSafety, ABlockDeviceAsReadsDestinationIsCheckedAsAWriteTarget)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::write_file("/images/sys.img", vt::pattern(MiB, 8));
    vt::make_ext3_image("/images/fs.img", 4 * MiB, "hello");
    vt::LoopDevice loop;
    ASSERT_EQ(loop.attach("/images/fs.img", "/dev/block", {}), "");
    const std::string node = loop.node();
    mount_at(node, "/images/mnt", "ext3", 0);
    const std::string before = vt::read_file(node);
    struct Case {
        std::string how;
        std::function<ToolRun()> run;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"DEST",
         [&] {
             return run_tool({"--image", "sys=/images/sys.img", "read", "sys", node});
         },
         "DEST " + node + " is mounted on /images/mnt: unmount it first"},
        {"standard output",
         [&] {
             return vt::run_tool_redirected({"--image", "sys=/images/sys.img", "read", "sys", "-"},
                                            "> " + node);
         },
         "DEST (standard output) is mounted on /images/mnt: unmount it first"},
        {"--raw",
         [&] {
             return run_tool({"--image", "misc=/images/sys.img", "bootmsg", "get", "--raw", node});
         },
         "--raw " + node + " is mounted on /images/mnt: unmount it first"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        ToolRun run = c.run();
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << describe(run);
        EXPECT_TRUE(vt::read_file(node) == before) << "the mounted device was written";
    }
    ASSERT_EQ(umount2("/images/mnt", 0), 0) << std::strerror(errno);
    ToolRun free = run_tool({"--image", "sys=/images/sys.img", "read", "sys", node});
    EXPECT_EQ(free.status, 0) << describe(free);
    EXPECT_TRUE(vt::read_file(node).substr(0, MiB) == vt::pattern(MiB, 8));
}

}  // namespace
