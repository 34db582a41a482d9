// SPDX-License-Identifier: Apache-2.0
// The varnel tool's exit statuses and its first words when something is
// wrong, run as a user runs it in the sandbox: the commands that compare
// exit as cmp does, a mistake at the command line gets its line, one line
// of usage and where to read more, a mount that fails says once what it
// tried, and exec's program finds the machine's /tmp wherever varnel was
// started, and its /proc, /sys and /dev.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using vt::describe;
using vt::lines;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

std::string command_line(const std::vector<std::string> &args)
{
    std::string line = "varnel";
    for (const std::string &arg : args)
        line += " " + arg;
    return line;
}

class ToolExit : public vt::SandboxTest {
protected:
    void TearDown() override
    {
        while (umount2("/tmp/mnt", MNT_DETACH) == 0) {
        }
    }
    std::string put(const std::string &file, const std::string &bytes)
    {
        std::string path = "/images/" + file;
        vt::write_file(path, bytes);
        return path;
    }
};

// 0 the same, 1 different, 2 when what is compared cannot be had (the
// image, the partition, "misc", the output) or the command line is wrong.
TEST_F(ToolExit, TheCommandsThatCompareExitAsCmpDoes)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string bytes = vt::pattern(MiB, 1);
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", MiB);
    disk.set_contents(0, bytes);
    std::string other = bytes;
    other[300000] ^= 1;
    std::string record(MiB, '\0');
    record.replace(2048, 13, "boot-recovery");
    put("same.img", bytes);
    put("other.img", other);
    put("larger.img", bytes + std::string(KiB, 'x'));
    std::string output;
    ASSERT_EQ(vt::run_program(
                  {"/bin/sh", "-c", "gzip -c /images/same.img | head -c 100000 > /images/cut.gz"},
                  &output),
              0)
        << output;
    put("misc.img", record);
    put("small.img", std::string(KiB, '\0'));
    const std::string misc = "misc=/images/misc.img";

    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
        std::string said;           // a part of standard error
        std::string input = "";     // the file on standard input, through a pipe
        std::string redirect = "";  // as a shell takes it
    } cases[] = {
        // First, while none of the partition is in the page cache.
        {"a partition that cannot be read",
         {"verify", "system", "/images/same.img"},
         2,
         "cannot read system"},
        {"the same", {"verify", "system", "/images/same.img"}, 0, ""},
        {"a byte different",
         {"verify", "system", "/images/other.img"},
         1,
         "varnel: system differs from /images/other.img at byte 300000"},
        {"an image larger than the partition",
         {"verify", "system", "/images/larger.img"},
         1,
         "larger than system"},
        {"a stream that goes on past the partition's end",
         {"verify", "system", "-"},
         1,
         "standard input goes on past the end of system",
         "/images/larger.img"},
        {"no image", {"verify", "system", "/images/missing"}, 2, "cannot open /images/missing"},
        {"an image cut short", {"verify", "system", "/images/cut.gz"}, 2, "/images/cut.gz"},
        {"no partition",
         {"verify", "vendor", "/images/same.img"},
         2,
         "varnel: no partition named vendor"},
        {"output that cannot be written",
         {"verify", "system", "/images/same.img", "--json"},
         2,
         "standard output: No space left on device",
         "",
         "> /dev/full"},
        {"verify's usage", {"verify", "system"}, 2, "verify: SOURCE is missing"},
        {"the same field", {"--image", misc, "bootmsg", "test", "command", "boot-recovery"}, 0, ""},
        // A difference in a field is only the status.
        {"another field", {"--image", misc, "bootmsg", "test", "command", "bootonce"}, 1, ""},
        {"no misc image",
         {"--image", "misc=/images/missing", "bootmsg", "test", "command", "x"},
         2,
         "cannot open image /images/missing"},
        {"a misc too small for the record",
         {"--image", "misc=/images/small.img", "bootmsg", "test", "command", "x"},
         2,
         "varnel: cannot read the boot message from misc"},
        {"bootmsg test's usage",
         {"--image", misc, "bootmsg", "test", "command"},
         2,
         "Try 'varnel bootmsg test --help' for more."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A buffered read that fails is tried once more.
        if (c.what == "a partition that cannot be read") {
            disk.fail_next_read(0);
            disk.fail_next_read(0);
        }
        ToolRun run = !c.input.empty()      ? vt::run_tool_from_pipe(c.args, c.input)
                      : !c.redirect.empty() ? vt::run_tool_redirected(c.args, c.redirect)
                                            : run_tool(c.args);
        EXPECT_EQ(run.status, c.status) << describe(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << describe(run);
        if (c.said.empty()) {
            EXPECT_EQ(run.err.find("varnel: "), std::string::npos) << describe(run);
        }
    }
    EXPECT_TRUE(disk.contents(0, MiB) == bytes) << "verify wrote the partition";
}

// Whatever is wrong, three lines: what is, with what may have been meant;
// the one usage line of the command (of the tool before one is known); and
// where to read more. Exit status 2, and nothing done.
TEST_F(ToolExit, AMistakeAtTheCommandLineGetsItsLineOneOfUsageAndWhereToReadMore)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;  // after "varnel: "
        std::string usage;    // the command whose usage follows; "" for the tool's
    } cases[] = {
        {{"wirte", "system", "x.img"}, "unknown command 'wirte'; did you mean 'write'?", ""},
        {{"mnt", "system", "/mnt"}, "unknown command 'mnt'; did you mean 'mount'?", ""},
        {{"part"}, "unknown command 'part'; did you mean 'partitions'?", ""},
        {{"set-active", "b"}, "unknown command 'set-active'; did you mean 'slots set-active'?", ""},
        {{"flash", "system"}, "unknown command 'flash'", ""},
        {{"bootmsg", "gte"},
         "bootmsg: unknown command 'gte' (get, set, clear or test); did you mean 'bootmsg get'?",
         "bootmsg"},
        {{"slots", "set-activ", "b"},
         "slots: unexpected argument 'set-activ'; did you mean 'slots set-active'?",
         "slots"},
        {{"write", "system", "x.img", "--erase-rets"},
         "write: unknown option --erase-rets; did you mean --erase-rest?",
         "write"},
        {{"read", "system", "x.img", "--szie", "1M"},
         "read: unknown option --szie; did you mean --size?",
         "read"},
        {{"partitions", "-json"},
         "partitions: unknown option -json; did you mean --json?",
         "partitions"},
        {{"--imgae", "misc=misc.img", "bootmsg", "get"},
         "unknown option --imgae; did you mean --image?",
         ""},
        {{"verify", "system", "x.img", "--erase-rest"},
         "verify: --erase-rest is an option of write, not of verify",
         "verify"},
        {{"verify", "system", "x.img", "--force"},
         "verify: --force is not an option of verify",
         "verify"},
        {{"bootmsg", "--layout", "ab", "get"},
         "--layout belongs after the command it is for",
         "bootmsg"},
        {{"erase", "system", "--blocks"}, "--blocks needs N", "erase"},
        {{"--image", "misc"}, "--image misc: give NAME=FILE", ""},
        {{"--image", "misc", "misc.img", "bootmsg", "get"},
         "--image misc: give NAME=FILE; did you mean --image misc=misc.img?",
         ""},
        {{"--image", "misc", "bootmsg", "get"}, "--image misc: give NAME=FILE", "bootmsg get"},
        {{"--image", "misc=/images/misc.img", "slots", "set-active", "B"},
         "slots set-active: SLOT B: give a slot letter, a to d (as the metadata counts them); did "
         "you mean b?",
         "slots set-active"},
        {{"--image", "misc=/images/misc.img", "slots", "set-active", "_b"},
         "slots set-active: SLOT _b: give a slot letter, a to d (as the metadata counts them); "
         "did you mean b?",
         "slots set-active"},
        {{"--image", "misc=/images/misc.img", "slots", "set-active", "e"},
         "slots set-active: SLOT e: give a slot letter, a to d (as the metadata counts them)",
         "slots set-active"},
    };
    const std::string misc = put("misc.img", std::string(MiB, '\0'));
    for (const Case &c : cases) {
        SCOPED_TRACE(command_line(c.args));
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_EQ(run.out, "");
        const std::string usage =
            "usage: varnel [--image NAME=FILE | --disk FILE|DEVICE]... " +
            (c.usage.empty() ? std::string("COMMAND [ARGUMENTS] [OPTIONS]") : c.usage + " ");
        std::vector<std::string> said = lines(run.err);
        ASSERT_EQ(said.size(), 3u) << run.err;
        EXPECT_EQ(said[0], "varnel: " + c.message);
        EXPECT_EQ(said[1].rfind(usage, 0), 0u) << said[1];
        EXPECT_EQ(said[2],
                  "Try 'varnel" + (c.usage.empty() ? "" : " " + c.usage) + " --help' for more.");
    }
    EXPECT_EQ(vt::read_file(misc), std::string(MiB, '\0'));
}

// One line, on standard error: the partition, the type and where it came
// from, the mount point and the kernel's answer; the library's own line
// about the failure is not shown beside it.
TEST_F(ToolExit, AMountThatFailsSaysOnceWhatItTried)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 8 * MiB;
    const std::string node = sandbox.add_loop_partition("system", size).node();
    // An ext4 superblock whose magic libblkid finds, with a block size no
    // kernel takes.
    const std::string ext4 = "/images/ext4.img";
    vt::write_file(ext4, std::string(size, '\0'));
    std::string output;
    ASSERT_EQ(vt::run_program(
                  {"/usr/sbin/mke2fs", "-q", "-t", "ext4", "-O", "^metadata_csum", ext4}, &output),
              0)
        << output;
    vt::write_range(ext4, 1024 + 24, std::string(1, '\x20'));
    ASSERT_EQ(mkdir("/tmp/mnt", 0755), 0);
    const std::string failed = " on /tmp/mnt failed: ";

    struct Case {
        std::string what;
        std::string bytes;  // the partition's
        std::vector<std::string> options;
        std::string said;  // standard error, whole
    } cases[] = {
        {"an ext4 signature over a broken superblock",
         vt::read_file(ext4),
         {},
         "varnel: mount of system (ext4, found by its signature)" + failed + std::strerror(EINVAL) +
             "\n"},
        {"no signature",
         std::string(size, '\0'),
         {},
         "varnel: no file system signature found on system: mounting it as ext3, the type "
         "format makes\n"
         "varnel: mount of system (ext3, the default: no signature found)" +
             failed + std::strerror(EINVAL) + "\n"},
        {"a type mistyped",
         vt::read_file(ext4),
         {"--type", "ext5"},
         "varnel: mount of system (ext5, given by --type)" + failed + std::strerror(ENODEV) +
             " (the kernel lists no file system ext5 in /proc/filesystems)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_range(node, 0, c.bytes);
        std::vector<std::string> args = {"mount", "system", "/tmp/mnt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.said);
    }
}

// /tmp is the root's own, empty and gone with varnel, but for the current
// folder and the program's, where they lie under it: those are the
// machine's, and all of /tmp when varnel starts in /tmp itself.
TEST_F(ToolExit, ExecsTmpIsTheRootsOwnButForTheFoldersItNeedsFromIt)
{
    // As on a machine, where the root is mounted, and not over /tmp.
    ASSERT_EQ(mkdir("/mnt", 0755), 0);
    ASSERT_EQ(mkdir("/tmp/work", 0755), 0);
    ASSERT_EQ(mkdir("/tmp/bin", 0755), 0);
    vt::write_file("/tmp/note", "the machine's /tmp\n");
    vt::write_file("/tmp/bin/look",
                   "#!/bin/sh\n"
                   "cat /tmp/note 2>/dev/null || echo 'no note'\n"
                   "touch /tmp/left made\n",
                   0755);
    const std::string misc = "misc=" + put("misc.img", std::string(MiB, '\0'));
    struct Case {
        std::string dir;  // where varnel starts
        bool tmp;         // the machine's /tmp is the program's
        bool dir_kept;    // what it makes in its current folder stays
    } cases[] = {
        {"/", false, false},
        {"/tmp/work", false, true},
        {"/tmp", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        ASSERT_EQ(chdir(c.dir.c_str()), 0);
        ToolRun run = run_tool({"--image", misc, "exec", "--", "/tmp/bin/look"});
        ASSERT_EQ(chdir("/"), 0);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, c.tmp ? "the machine's /tmp\n" : "no note\n") << describe(run);
        EXPECT_EQ(access("/tmp/left", F_OK) == 0, c.tmp);
        const std::string made = (c.dir == "/" ? "" : c.dir) + "/made";
        EXPECT_EQ(access(made.c_str(), F_OK) == 0, c.dir_kept);
        std::remove("/tmp/left");
        std::remove(made.c_str());
    }
}

// A program run on images finds /proc, /sys and /dev as a program on the
// machine finds them: the real /proc (its listing the root's), the
// machine's /sys, read-only where the machine's is (as a container's is),
// the device nodes, and the machine's shared memory, where what the program
// leaves stays.
TEST_F(ToolExit, ExecsProgramHasTheMachinesProcSysAndDev)
{
    ASSERT_EQ(mkdir("/sys", 0755), 0);
    ASSERT_EQ(mount("sys", "/sys", "tmpfs", 0, "mode=0755"), 0);
    struct Unmount {
        ~Unmount() { umount2("/sys", MNT_DETACH); }
    } unmount;
    ASSERT_EQ(mkdir("/sys/block", 0755), 0);
    vt::write_file("/sys/block/seen", "the machine's /sys\n");
    ASSERT_EQ(mount(nullptr, "/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    ASSERT_EQ(mkdir("/dev/shm", 01777), 0);
    const std::string misc = "misc=" + put("misc.img", std::string(MiB, '\0'));
    ToolRun run = run_tool({"--image", misc, "exec", "--", "/bin/sh", "-c",
                            "test -r /proc/self/status && grep -q misc /proc/partitions && "
                            "test -d /sys/block && cat /sys/block/seen && "
                            "! touch /sys/block/made 2>/dev/null && "
                            "test -c /dev/null && test -c /dev/urandom && "
                            "echo shared > /dev/shm/note"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "the machine's /sys\n") << describe(run);
    EXPECT_EQ(vt::read_file("/dev/shm/note"), "shared\n");
}

}  // namespace
