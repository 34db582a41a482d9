// SPDX-License-Identifier: Apache-2.0
// Text that came from a device, wherever the tool shows it outside its
// listings: the names of a disk's table and of the listing in its messages,
// its progress and its summaries, and the boot record's command in the
// library's log lines that it passes on. Escaped on a terminal, as the
// listings are; byte for byte into a pipe. And the cause a message tells,
// which looking at the stream leaves as it was.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using vt::describe;
using vt::run_tool;
using vt::ToolRun;

// Runs the tool on names and a boot command that hold control bytes, and checks that a terminal
// gets visible escapes and a pipe the bytes unchanged. Each sample pairs its raw bytes with the
// escaped form, and a case turns either form into the text expected on standard error. The first
// test plants the samples in a disk image and two partitions, then runs its cases in order over
// the same files, so a later case can build on an earlier one. The second test covers /proc/swaps
// to provoke a known errno and looks for its text.
constexpr uint64_t KiB = 1024;

// A device's text, and how a terminal is shown it.
struct Text {
    std::string raw;
    std::string shown;
};
const Text kName = {"ev\x1b[31mil", "ev\\x1b[31mil"};
// The tab makes this name unfit for a listing line, so the tool drops the partition and shows the
// name only in the message that says so.
const Text kUnlistable = {"a\tb\x1b[2J", "a\\tb\\x1b[2J"};
const Text kCommand = {"\x1b]0;owned\x07\r", "\\x1b]0;owned\\x07\\r"};

class ToolText : public vt::SandboxTest {
protected:
    void TearDown() override
    {
        // Set only after the bind mount has succeeded, so a test that stopped earlier does not
        // unmount the real /proc/swaps. MNT_DETACH works even while something still has the file
        // open.
        if (swaps_covered_)
            umount2("/proc/swaps", MNT_DETACH);
    }

    // What the table of places needs and this machine lacks, or "".
    static std::string lacking()
    {
        std::string why = vt::terminal_unavailable();
        // The first lack found is the one told: sgdisk is looked for only when a terminal can be
        // had.
        if (why.empty() && access("/usr/sbin/sgdisk", X_OK) != 0)
            why = "needs /usr/sbin/sgdisk (Debian: gdisk)";
        return why;
    }

    // A disk whose table names its second partition as its first, and its
    // third with a name no listing line can hold.
    std::string hostile_disk()
    {
        const std::string path = "/images/names.img";
        vt::write_file(path, "");
        // The file grows to 8 MiB without data being written, which is 16384 sectors of 512 bytes,
        // room for the three partitions and both copies of the table.
        EXPECT_EQ(truncate(path.c_str(), 8 * 1024 * KiB), 0);
        std::string said;
        // In sectors of 512 bytes the partitions lie end to end: 2048 to 4095, 4096 to 6143, and
        // 6144 to 7167 for the 512 KiB one. None overlaps, so only their names can be a reason to
        // leave one out.
        EXPECT_EQ(
            vt::run_program({"/usr/sbin/sgdisk", "-n1:2048:+1M", "-c1:" + kName.raw, "-n2:4096:+1M",
                             "-c2:" + kName.raw, "-n3:6144:+512K", "-c3:" + kUnlistable.raw, path},
                            &said),
            0)
            << said;
        return path;
    }

    bool swaps_covered_ = false;
};

TEST_F(ToolText, TheDevicesTextIsEscapedOnATerminalAndKeptInAPipe)
{
    std::string why = lacking();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string disk = hostile_disk();
    const std::string misc = sandbox.add_file_partition("mmcblk0p5", "misc", 64 * KiB);
    // The command takes the first 11 bytes and zeros follow, which end it as a C string. The
    // replacement is as long as what it replaces, so the record stays 1088 bytes.
    std::string record(1088, '\0');
    record.replace(0, kCommand.raw.size(), kCommand.raw);
    vt::write_range(misc, 2048, record);
    // The same device as the partition added next, spelled as a path: one case gives it as the
    // destination of a read from that partition.
    const std::string node = "/dev/block/mmcblk0p6";
    sandbox.add_file_partition("mmcblk0p6", kName.raw, 64 * KiB);
    vt::write_file("/images/small.img", vt::pattern(16 * KiB, 1));
    vt::write_file("/images/other.img", vt::pattern(16 * KiB, 2));
    // Twice the 64 KiB of the partition, so writing it has to be refused.
    vt::write_file("/images/big.img", vt::pattern(128 * KiB, 3));
    ASSERT_EQ(mkdir("/tmp/mnt", 0755), 0);

    struct Case {
        std::string what;
        std::vector<std::string> args;
        // A reference is enough, as the samples are constants of the whole file and outlive the
        // table.
        const Text &text;
        // Takes the name in the form the stream should show and gives the expected message, so one
        // function serves both the terminal run and the piped one.
        std::function<std::string(const std::string &)> said;
        // Drawn only where someone watches: into a pipe, not at all.
        bool bar = false;
    };
    const std::string one = "partition 1 of disk " + disk;
    // Order counts here: write puts small.img onto the partition, and the two verify cases after
    // it rely on that content, one to match it and one to differ from it.
    const std::vector<Case> cases = {
        {"a disk's partition left out for a name listed first",
         {"--disk", disk, "write", "nope", "/images/small.img"},
         kName,
         [&](const std::string &name) {
             return "varnel: partition 2 of disk " + disk + " is left out: its name " + name +
                    " is " + one + "'s, listed first\n";
         }},
        {"a disk's partition left out for a name no listing holds",
         {"--disk", disk, "partitions"},
         kUnlistable,
         [&](const std::string &name) {
             return "varnel: partition 3 of disk " + disk + " is left out: its name '" + name +
                    "' cannot be listed, as it holds a tab, a line end or an apostrophe, or "
                    "begins with a space\n";
         }},
        {"the names a missing partition is not among",
         {"--disk", disk, "write", "nope", "/images/small.img"},
         kName,
         [&](const std::string &name) {
             // Only one name stands in the list, because partitions 2 and 3 of the disk have been
             // left out already.
             return "varnel: no partition named nope on the images and disks given (their "
                    "partitions are " +
                    name + ")\n";
         }},
        {"an image's name the disk has already",
         {"--disk", disk, "--image", kName.raw + "=/images/small.img", "partitions"},
         kName,
         [&](const std::string &name) {
             return "varnel: the name " + name + " is both image /images/small.img's and " + one +
                    "'s\n";
         }},
        {"a disk's name an image has already",
         {"--image", kName.raw + "=/images/small.img", "--disk", disk, "partitions"},
         kName,
         [&](const std::string &name) {
             // The wording is the same as when the disk is given first: the image is named before
             // the disk whatever the order of the options.
             return "varnel: the name " + name + " is both image /images/small.img's and " + one +
                    "'s\n";
         }},
        {"the library's log line with the record's command",
         {"bootmsg", "set", "--status", "ok"},
         kCommand,
         [](const std::string &command) {
             return "log I: Set boot command \"" + command + "\"\n";
         }},
        {"erase's blocks past the partition's",
         {"erase", kName.raw, "--blocks", "9"},
         kName,
         [](const std::string &name) {
             // The partition is 64 KiB, which is one block, so asking for 9 goes past its end.
             return "varnel: " + name + " holds 1 I/O blocks of 64.0 KiB: it has no 9 to erase\n";
         }},
        {"read's size past the partition's",
         {"read", kName.raw, "/images/out", "--size", "1M"},
         kName,
         [](const std::string &name) {
             return "varnel: " + name +
                    " holds 64.0 KiB (65536 bytes): it has no 1.0 MiB (1048576 bytes) to read\n";
         }},
        {"read into the partition itself",
         {"read", kName.raw, node},
         kName,
         [&](const std::string &name) {
             // Only the start of the message is matched; the rest holds no device text.
             return "varnel: DEST " + node + " is partition " + name + ": a command's";
         }},
        {"read's progress",
         {"read", kName.raw, "/images/out"},
         kName,
         [](const std::string &name) { return "\rreading " + name + " ["; },
         true},
        {"read's summary",
         {"read", kName.raw, "/images/out"},
         kName,
         [](const std::string &name) { return "read 64.0 KiB of " + name + " into /images/out"; }},
        {"an image larger than the partition",
         {"write", kName.raw, "/images/big.img"},
         kName,
         [](const std::string &name) {
             return "varnel: /images/big.img is an image of 128.0 KiB (131072 bytes), larger "
                    "than " +
                    name + ", which holds";
         }},
        {"write's summary",
         {"write", kName.raw, "/images/small.img"},
         kName,
         [](const std::string &name) { return "wrote /images/small.img onto " + name + " in "; }},
        {"verify's summary",
         {"verify", kName.raw, "/images/small.img"},
         kName,
         [](const std::string &name) { return name + " holds /images/small.img: "; }},
        {"verify's difference",
         {"verify", kName.raw, "/images/other.img"},
         kName,
         [](const std::string &name) {
             // The partition holds small.img by now, and other.img was made with another pattern,
             // so they differ from the first byte.
             return "varnel: " + name + " differs from /images/other.img at byte 0\n";
         }},
        {"a type that cannot mount the partition",
         {"mount", kName.raw, "/tmp/mnt", "--type", "proc"},
         kName,
         [](const std::string &name) { return "it cannot mount " + name + "\n"; }},
        {"a mount that fails",
         {"mount", kName.raw, "/tmp/mnt", "--type", "ext3"},
         kName,
         [](const std::string &name) {
             // The match stops before the cause, which this test does not depend on.
             return "varnel: mount of " + name + " (ext3, given by --type) on /tmp/mnt failed: ";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun shown = run_tool(c.args, {.terminal_err = true});
        EXPECT_NE(shown.err.find(c.said(c.text.shown)), std::string::npos) << describe(shown);
        // Looks through all of standard error, not just the expected message, so an escape byte
        // that slips out in any other line fails the case too.
        EXPECT_EQ(shown.err.find('\x1b'), std::string::npos) << describe(shown);
        ToolRun piped = run_tool(c.args);
        // A bar redraws its line with a carriage return. The names used here hold none, so one
        // found in the pipe would mean that the bar was drawn.
        if (c.bar)
            EXPECT_EQ(piped.err.find('\r'), std::string::npos) << describe(piped);
        else
            EXPECT_NE(piped.err.find(c.said(c.text.raw)), std::string::npos) << describe(piped);
    }
}

// A message that tells errno's cause and a name shown as the stream takes
// it: finding out whether the stream is a terminal leaves errno as it was.
TEST_F(ToolText, TheCauseOfAFailureSurvivesTheLookAtTheStream)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string node = sandbox.add_loop_partition("misc", 64 * KiB).node();
    // Opening a socket fails, even for root: whether misc is swap cannot
    // be told.
    vt::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock) << std::strerror(errno);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/tmp/swaps");
    // Binding creates the socket's file at /tmp/swaps. Calling open on such a file fails with
    // ENXIO.
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0)
        << std::strerror(errno);
    // From here on, opening /proc/swaps reaches the socket instead of the kernel's list.
    ASSERT_EQ(mount("/tmp/swaps", "/proc/swaps", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    swaps_covered_ = true;

    ToolRun run = run_tool({"bootmsg", "clear"});
    EXPECT_EQ(run.status, 1) << describe(run);
    // Standard error is no terminal in this run, so isatty fails and sets errno to ENOTTY. Were
    // errno not kept across that call, the message would give that cause instead of ENXIO. The
    // whole output is compared, so nothing else may be printed either.
    EXPECT_EQ(run.err,
              "varnel: misc (" + node +
                  "): cannot tell whether it is swap: /proc/swaps: " + std::strerror(ENXIO) +
                  ": mount /proc, or give --force to write it all the same\n");
}

}  // namespace
