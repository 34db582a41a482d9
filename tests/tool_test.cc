// SPDX-License-Identifier: Apache-2.0
// The varnel tool, run as a user runs it, in the sandbox: on the sandbox's
// partitions (the library's fixed paths) and on image files. Its help and
// usage, the partition table, the boot message, and every bad input, with
// the images byte-for-byte as they were.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using nlohmann::json;
using vt::describe;
using vt::lines;
using vt::run_tool;
using vt::ToolRun;

// Each test starts the real tool as a process and judges it only by its exit status, the two
// output streams and the bytes left on disk. A test lays out images, partitions or a listing in
// the sandbox, runs one or more command lines, then compares the files with the contents it kept
// in memory. The expected statuses follow one scheme: 0 for success, 2 for a command line that
// cannot be accepted, 1 for a command that was understood but failed. Many tests drive a table of
// cases through one loop, so where images are shared between cases, a case that writes needs them
// put back first.
constexpr size_t kRecord = 1088;
// The record covers bytes 2048 up to but not including 3136 (2048 + 1088), so an image needs at
// least 3136 bytes before the helpers below can compare what lies on both sides of it.
constexpr size_t kRecordAt = 2048;
constexpr uint64_t MiB = 1 << 20;

// The command line, for a trace; long arguments cut short.
std::string command_line(const std::vector<std::string> &args)
{
    std::string line = "varnel";
    for (const std::string &a : args) {
        line += ' ';
        // substr() stops at the end of a shorter string, so only arguments over 40 bytes lose
        // their tail. The result is for messages alone; the tool is always given the full
        // arguments.
        line += a.substr(0, 40);
    }
    return line;
}

// Base of the fixtures here: it adds image files to the sandbox that SandboxTest provides. The
// path that image() returns is what a test joins to a name, as in "misc=" + path, to make the
// value of --image.
class Tool : public vt::SandboxTest {
protected:
    // An image of `bytes` in /images, returning its path.
    std::string image(const std::string &file, const std::string &bytes)
    {
        std::string path = "/images/" + file;
        vt::write_file(path, bytes);
        return path;
    }
};

// ---- help and usage ----

TEST_F(Tool, TheVersionIsTheToolsAndTheLibrarysWhereverItIsAskedFor)
{
    // The library's version is that of the file loaded, found by its soname.
    const std::string expected = "varnel " VT_VERSION "\nlibvarnel " VT_VERSION "\n";
    // The three lines ask on its own, after a command's words, and after a value that --blocks
    // would refuse ("x"). The last one shows that the version is answered before the mistake is
    // reported, with status 0 and not 2.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--version"},
                                               {"bootmsg", "get", "--version"},
                                               {"erase", "--blocks", "x", "--version"}}) {
        SCOPED_TRACE(command_line(args));
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(Tool, HelpTellsOfEveryCommandAndEachCommandHasItsOwn)
{
    ToolRun run = run_tool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> commands = {
        "partitions",       "bootmsg get", "bootmsg set", "bootmsg clear", "bootmsg test", "slots",
        "slots set-active", "erase",       "format",      "mount",         "write",        "read",
        "verify",           "bootmsg"};
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        // A search for the bare "bootmsg" would be met by the line of "bootmsg get" and so would
        // prove nothing; for this word only its own help, below, is checked.
        if (command != "bootmsg") {
            EXPECT_NE(run.out.find("\n  " + command + " "), std::string::npos) << run.out;
        }
        std::vector<std::string> args;
        std::string words = command;
        // Splits the command into one argument per word. For "slots set-active" the space is at 5:
        // "slots" is pushed, six characters are erased, and "set-active" is left for the push
        // after the loop. A one-word command never enters the loop.
        for (size_t space; (space = words.find(' ')) != std::string::npos;
             words.erase(0, space + 1))
            args.push_back(words.substr(0, space));
        args.push_back(words);
        args.push_back("--help");
        ToolRun own = run_tool(args);
        EXPECT_EQ(own.status, 0);
        EXPECT_EQ(own.err, "");
        // rfind() with position 0 can match only at the start, so a result of 0 means "begins
        // with". What follows the command's name in its usage is left open.
        EXPECT_EQ(own.out.rfind(
                      "usage: varnel [--image NAME=FILE | --disk FILE|DEVICE]... " + command, 0),
                  0u)
            << own.out;
        EXPECT_NE(own.out.find("--help"), std::string::npos);
    }
    // Asked for, help wins over a mistake on the same line.
    ToolRun mistaken = run_tool({"erase", "--blocks", "many", "-h"});
    // "many" is no number, yet the status is 0 because -h is on the line too. Without it the same
    // line would be a usage error with status 2, as the next test's --blocks cases are.
    EXPECT_EQ(mistaken.status, 0) << describe(mistaken);
    EXPECT_EQ(mistaken.out.rfind(
                  "usage: varnel [--image NAME=FILE | --disk FILE|DEVICE]... erase NAME", 0),
              0u);
}

TEST_F(Tool, AMistakenCommandLineGetsOneLineAndTheUsageAndWritesNothing)
{
    const std::string content = vt::pattern(MiB, 1);
    const std::string misc = image("misc.img", content);
    const std::string img = "misc=" + misc;
    const std::string long_command(32, 'c');
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line, after "varnel: "
        std::string usage;    // the command whose usage follows; "" for all
    } cases[] = {
        {{}, "no command given", ""},
        {{"reboot"}, "unknown command 'reboot'", ""},
        {{"--json", "partitions"}, "--json belongs after the command it is for", ""},
        {{"partitions", "--verbose"}, "partitions: unknown option --verbose", "partitions"},
        {{"partitions", "-v"}, "partitions: unknown option -v", "partitions"},
        {{"partitions", "--json=yes"}, "--json takes no value", "partitions"},
        {{"partitions", "extra"}, "partitions: unexpected argument 'extra'", "partitions"},
        {{"partitions", "--", "ls"}, "partitions: nothing may follow --", "partitions"},
        {{"bootmsg"}, "bootmsg needs get, set, clear or test", "bootmsg"},
        {{"bootmsg", "read"},
         "bootmsg: unknown command 'read' (get, set, clear or test)",
         "bootmsg"},
        {{"--image", img, "bootmsg", "set"},
         "bootmsg set: give the fields to set (--command, --status, --recovery, --recovery-arg, "
         "each with its TEXT) or --raw FILE",
         "bootmsg set"},
        {{"--image", img, "bootmsg", "set", "--command", "x", "--raw", "/images/r"},
         "bootmsg set: --command and --raw cannot go together",
         "bootmsg set"},
        {{"--image", img, "bootmsg", "set", "--command", long_command},
         "bootmsg set: the command is 32 bytes; its field holds 31 at most, then its NUL",
         "bootmsg set"},
        {{"--image", img, "bootmsg", "set", "--command"}, "--command needs TEXT", "bootmsg set"},
        {{"--image", img, "bootmsg", "get", "--raw="},
         "bootmsg get: --raw needs a FILE",
         "bootmsg get"},
        {{"--image", img, "bootmsg", "get", "--raw", "-", "--json"},
         "bootmsg get: --raw - and --json cannot go together: the record alone goes to standard "
         "output",
         "bootmsg get"},
        {{"--image", img, "erase"}, "erase: NAME is missing", "erase"},
        {{"--image", img, "mount", "misc"}, "mount: DIR is missing", "mount"},
        {{"--image", img, "erase", "misc", "--blocks", "0"},
         "--blocks 0: give a whole number from 1 to 2147483647",
         "erase"},
        {{"--image", img, "erase", "misc", "--blocks", "2147483648"},
         "--blocks 2147483648: give a whole number from 1 to 2147483647",
         "erase"},
        {{"--image", img, "erase", "misc", "--blocks=-1"},
         "--blocks -1: give a whole number from 1 to 2147483647",
         "erase"},
        {{"--image", img, "erase", "misc", "--blocks", "1", "--blocks", "1"},
         "--blocks is given twice",
         "erase"},
        {{"--image", img, "fastbootd", "--patience", "0"},
         "--patience 0: give a whole number from 1 to 86400",
         "fastbootd"},
        {{"--image", img, "fastbootd", "--patience=86401"},
         "--patience 86401: give a whole number from 1 to 86400",
         "fastbootd"},
        {{"--image", img, "mount", "misc", "/tmp", "--type="},
         "mount: --type needs a TYPE",
         "mount"},
        {{"--image", img, "mount", "misc", "/tmp", "--"},
         "mount: -- must be followed by a COMMAND to run",
         "mount"},
        {{"mount", "misc", "/tmp", "--", "ls"},
         "mount: a COMMAND after -- is for a mount in varnel's own namespace (--image, --disk, a "
         "logical partition), which ends with varnel; on the machine's partitions the mount "
         "stays",
         "mount"},
        {{"--image", misc, "partitions"}, "--image " + misc + ": give NAME=FILE", "partitions"},
        {{"--image", "=" + misc, "partitions"},
         "--image =" + misc + ": give NAME=FILE, neither empty",
         "partitions"},
        {{"--image", "a\tb=" + misc, "partitions"},
         "--image a\tb=" + misc +
             ": a partition name cannot hold a tab, a line end or an apostrophe",
         "partitions"},
        {{"--image", std::string(64, 'n') + "=" + misc, "partitions"},
         "--image " + std::string(64, 'n') + "=" + misc + ": a partition name has at most 63 bytes",
         "partitions"},
        {{"--image", img, "--image", img, "bootmsg", "clear"},
         "--image " + img + ": the name misc is given twice",
         "bootmsg clear"},
        {{"--image", img, "write", "misc"}, "write: SOURCE is missing", "write"},
        {{"--image", img, "verify"}, "verify: NAME is missing", "verify"},
        {{"--image", img, "read", "misc"}, "read: DEST is missing", "read"},
        {{"--image", img, "read", "misc", "a", "b"}, "read: unexpected argument 'b'", "read"},
        {{"--image", img, "write", "misc", "-", "-"},
         "write: - (standard input) can be only one of the SOURCEs",
         "write"},
        {{"--image", img, "write", "misc", "/images/x", "--progress=bar"},
         "--progress bar: give json (the bar is drawn without it)",
         "write"},
        {{"--image", img, "write", "misc", "/images/x", "--erase"},
         "write: --erase is an option of format, not of write",
         "write"},
        {{"--image", img, "verify", "misc", "/images/x", "--erase-rest"},
         "verify: --erase-rest is an option of write, not of verify",
         "verify"},
        {{"--image", img, "erase", "misc", "--erase-rest"},
         "erase: --erase-rest is an option of write, not of erase",
         "erase"},
        {{"--image", img, "read", "misc", "/images/x", "--sparse", "--android-sparse"},
         "read: --sparse and --android-sparse cannot go together",
         "read"},
        {{"--image", img, "read", "misc", "-", "--json"},
         "read: DEST - and --json cannot go together: the partition's bytes alone go to "
         "standard output",
         "read"},
        {{"--image", img, "read", "misc", "/images/x", "--size", "0"},
         "--size 0: give a number of bytes from 1, with K, M, G or T after it for KiB, MiB, GiB "
         "or TiB",
         "read"},
        {{"--image", img, "read", "misc", "/images/x", "--size=1.5M"},
         "--size 1.5M: give a number of bytes from 1, with K, M, G or T after it for KiB, MiB, "
         "GiB or TiB",
         "read"},
        {{"--image", img, "read", "misc", "/images/x", "--size", "16777216T"},
         "--size 16777216T: give a number of bytes from 1, with K, M, G or T after it for KiB, "
         "MiB, GiB or TiB",
         "read"},
        {{"--image", img, "read", "misc", "/images/x", "--size", "1000", "--android-sparse"},
         "read: --size 1000 with --android-sparse: an Android sparse image holds a whole number "
         "of KiB",
         "read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(command_line(c.args));
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_EQ(run.out, "");
        std::vector<std::string> said = lines(run.err);
        ASSERT_EQ(said.size(), 3u) << "the line, one of usage, and where to read more: " << run.err;
        EXPECT_EQ(said[0], "varnel: " + c.message);
        EXPECT_EQ(said[1].rfind("usage: varnel [--image NAME=FILE | --disk FILE|DEVICE]... " +
                                    (c.usage.empty() ? "COMMAND" : c.usage),
                                0),
                  0u)
            << said[1];
        EXPECT_EQ(said.back(),
                  "Try 'varnel" + (c.usage.empty() ? "" : " " + c.usage) + " --help' for more.");
    }
    EXPECT_EQ(vt::read_file(misc), content);
}

TEST_F(Tool, OptionsFitAroundTheCommandsWords)
{
    const std::string misc = image("misc.img", std::string(MiB, '\0'));
    // The same command with --image before the command's words, between them and after them. Two
    // further rules are covered: a value may itself begin with dashes, and in --image=misc=PATH
    // only the first = ends the option's name, the second belonging to NAME=FILE.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--image", "misc=" + misc, "bootmsg", "set", "--command", "--wipe_data"},
             {"bootmsg", "--image=misc=" + misc, "set", "--command=--wipe_data"},
             {"bootmsg", "set", "--command", "--wipe_data", "--image", "misc=" + misc},
         }) {
        // Zeroed again before each run. Otherwise the text written by the first command would
        // still be there, and the later ones would pass without writing anything.
        vt::write_file(misc, std::string(MiB, '\0'));
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        // The text is 11 bytes and the twelfth is its NUL. The length has to be given to the
        // string, because a string built from the literal alone would stop before that NUL and the
        // terminator would go unchecked.
        EXPECT_EQ(vt::read_range(misc, kRecordAt, 12), std::string("--wipe_data\0", 12));
    }
}

TEST_F(Tool, OutputThatCannotBeWrittenFailsTheCommand)
{
    const std::string misc = "misc=" + image("misc.img", std::string(MiB, '\0'));
    // /dev/full accepts being opened and fails each write with ENOSPC, so the tool meets the error
    // only when its output is really written out, which may be as late as its exit.
    const std::string full = "varnel: standard output: No space left on device\n";
    // The cases cover output by way of standard output, a --raw file and standard error. A lost
    // report counts as a failure even if the work was done: "bootmsg clear" with standard error on
    // /dev/full gives 1. A usage error keeps its 2 in the same situation.
    struct Case {
        std::vector<std::string> args;
        std::string redirections;
        int status;
        std::string said;  // the end of standard error
    } cases[] = {
        {{"--help"}, "> /dev/full", 1, full},
        {{"erase", "--help"}, "> /dev/full", 1, full},
        {{"partitions"}, "> /dev/full", 1, full},
        {{"--image", misc, "bootmsg", "get"}, "> /dev/full", 1, full},
        {{"--image", misc, "bootmsg", "get", "--raw", "-"}, "> /dev/full", 1, full},
        {{"--image", misc, "bootmsg", "get", "--raw", "/dev/full"},
         "",
         1,
         "varnel: cannot write /dev/full: No space left on device\n"},
        // Nothing can say so when standard error is what fails.
        {{"--image", misc, "bootmsg", "clear"}, "2> /dev/full", 1, ""},
        {{"reboot"}, "2> /dev/full", 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(command_line(c.args) + " " + c.redirections);
        ToolRun run = vt::run_tool_redirected(c.args, c.redirections);
        EXPECT_EQ(run.status, c.status) << describe(run);
        // Only the end is compared, since other messages may come before it. Where `said` is empty
        // this holds for any text, so those cases rest on the status alone.
        EXPECT_TRUE(run.err.ends_with(c.said)) << run.err;
    }
}

// ---- partitions ----

TEST_F(Tool, PartitionsShowsThePartitionsTheLibraryFinds)
{
    // The listing counts in blocks of 1 KiB and the tool's table in bytes and in sectors of 512.
    // The first line's 1024 blocks become 1048576 bytes and 2048 sectors; the last line's 16777216
    // become 17179869184 bytes and 33554432 sectors. A name starts after the tab and may hold a
    // space, as "user data" does.
    sandbox.set_listing(
        "major minor  #blocks  name\n"
        "\n"
        " 179        1       1024 mmcblk0p1\tmisc\n"
        " 179        2        256 mmcblk0p2\tuser data\n"
        " 179        3      65536 mmcblk0p3 spaced\n"  // no tab: the library skips it
        " 179        4       2048 mmcblk0p4\tmisc\n"   // found as the first misc
        " 179        5   16777216 mmcblk0p5\tsystem\n");
    ToolRun table = run_tool({"partitions"});
    EXPECT_EQ(table.status, 0) << describe(table);
    EXPECT_EQ(table.err, "");
    // No node, no disk and no mount in the sandbox: the kernel's name is the
    // listing's.
    EXPECT_EQ(table.out,
              "NAME       DISK  NUMBER  START         SIZE  START_SECTOR   SECTORS  IO_BLOCK      "
              "HUMAN  TYPE  DEVICE     KERNEL     MOUNTED\n"
              "misc       -          -      -      1048576             -      2048    524288    "
              "1.0 MiB  -     mmcblk0p1  mmcblk0p1  -\n"
              "user data  -          -      -       262144             -       512    262144  "
              "256.0 KiB  -     mmcblk0p2  mmcblk0p2  -\n"
              "system     -          -      -  17179869184             -  33554432    524288   "
              "16.0 GiB  -     mmcblk0p5  mmcblk0p5  -\n");

    ToolRun listed = run_tool({"partitions", "--json"});
    EXPECT_EQ(listed.status, 0) << describe(listed);
    // What the table shows as "-" is null here, and the mounts become a flag and a list. The I/O
    // block is 524288 bytes except where the whole partition is smaller: "user data" has 262144
    // bytes and so a single block of that size. The sizes are whole multiples of their block,
    // which makes last_io_block equal to io_block in each entry.
    json expected = json::parse(R"([
        {"name": "misc", "device": "mmcblk0p1", "size": 1048576, "io_block": 524288,
         "last_io_block": 524288, "kernel_name": "mmcblk0p1", "disk": null, "number": null,
         "start": null, "start_sector": null, "sectors": 2048, "type": null,
         "human_size": "1.0 MiB", "mounted": false, "mount_points": []},
        {"name": "user data", "device": "mmcblk0p2", "size": 262144, "io_block": 262144,
         "last_io_block": 262144, "kernel_name": "mmcblk0p2", "disk": null, "number": null,
         "start": null, "start_sector": null, "sectors": 512, "type": null,
         "human_size": "256.0 KiB", "mounted": false, "mount_points": []},
        {"name": "system", "device": "mmcblk0p5", "size": 17179869184, "io_block": 524288,
         "last_io_block": 524288, "kernel_name": "mmcblk0p5", "disk": null, "number": null,
         "start": null, "start_sector": null, "sectors": 33554432, "type": null,
         "human_size": "16.0 GiB", "mounted": false, "mount_points": []}
    ])");
    // Both sides are parsed before they are compared, so spacing and the order of keys do not
    // matter, while the order of the partitions in the array does.
    EXPECT_EQ(json::parse(listed.out), expected) << listed.out;
}

TEST_F(Tool, AListingWithoutTabsShowsAnEmptyTableAndSaysWhy)
{
    // As a desktop's kernel writes it.
    sandbox.set_listing("major minor  #blocks  name\n\n   8        0  488386584 sda\n   8        1 "
                        "    524288 sda1\n");
    ToolRun table = run_tool({"partitions"});
    // Finding no partition is a result and not an error: the status stays 0, the heading is still
    // printed, and the reason goes to standard error where it cannot mix with the table.
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out, "NAME  DISK  NUMBER  START  SIZE  START_SECTOR  SECTORS  IO_BLOCK  HUMAN  "
                         "TYPE  DEVICE  KERNEL  MOUNTED\n");
    EXPECT_NE(table.err.find("finds no partition in /proc/partitions"), std::string::npos)
        << table.err;
    ToolRun listed = run_tool({"partitions", "--json"});
    // A script that reads the JSON gets an empty array, never empty output, so it can parse the
    // answer without a special case.
    EXPECT_EQ(json::parse(listed.out), json::array());
}

TEST_F(Tool, ImagesAreTheOnlyPartitionsUnderTheirNames)
{
    // A partition of the sandbox that must not turn up below: once --image is given, the images
    // stand in for the machine's partitions and are not added to them.
    sandbox.add_file_partition("mmcblk0p1", "boot", 4096);
    const std::string misc = image("misc.img", std::string(MiB, '\0'));
    // 300 KiB is less than the usual I/O block of 512 KiB, so this image is expected as one block
    // of its own size: 307200 bytes, or 600 sectors.
    const std::string data = image("data.img", std::string(300 * 1024, '\0'));
    ToolRun run =
        run_tool({"--image", "misc=" + misc, "--image", "user's=" + data, "partitions", "--json"});
    // An apostrophe ends a name in the listing: refused before anything.
    EXPECT_EQ(run.status, 2) << describe(run);
    run = run_tool(
        {"--image", "misc=" + misc, "--image", "user data=" + data, "partitions", "--json"});
    EXPECT_EQ(run.status, 0) << describe(run);
    // An image has no node and no kernel name, so `device` and `kernel_name` are null here, where
    // the machine's partitions in the earlier test have "mmcblk0p1" in both. Entries come in the
    // order of the --image options.
    EXPECT_EQ(json::parse(run.out), json::parse(R"([
        {"name": "misc", "device": null, "size": 1048576, "io_block": 524288,
         "last_io_block": 524288, "kernel_name": null, "disk": null, "number": null,
         "start": null, "start_sector": null, "sectors": 2048, "type": null,
         "human_size": "1.0 MiB", "mounted": false, "mount_points": []},
        {"name": "user data", "device": null, "size": 307200, "io_block": 307200,
         "last_io_block": 307200, "kernel_name": null, "disk": null, "number": null,
         "start": null, "start_sector": null, "sectors": 600, "type": null,
         "human_size": "300.0 KiB", "mounted": false, "mount_points": []}
    ])"))
        << run.out;
    // The sandbox's own listing is back once the tool has gone.
    EXPECT_NE(vt::read_file("/proc/partitions").find("mmcblk0p1\tboot"), std::string::npos);
}

// ---- the boot message ----

// "misc" reached as the machine's partition or as an image; each test runs
// the same commands on both.
class BootMessage : public Tool, public ::testing::WithParamInterface<bool> {
protected:
    // The suite's one parameter: true puts "misc" in an image file given with --image, false makes
    // it a partition of the sandbox.
    bool on_image() const { return GetParam(); }
    // "misc" of `bytes`; returns where its bytes live.
    std::string make_misc(const std::string &bytes)
    {
        // add_file_partition() is given a size and no contents, so the bytes are written
        // afterwards through the path it returns. For an image that second write repeats the same
        // bytes, which keeps one path for both cases.
        std::string path = on_image()
                               ? image("misc.img", bytes)
                               : sandbox.add_file_partition("mmcblk0p5", "misc", bytes.size());
        vt::write_file(path, bytes);
        return path;
    }
    std::vector<std::string> with_images(std::vector<std::string> args) const
    {
        // The options go in front of the command's words, which is one of the places they are
        // accepted. The path is spelled out here, so it has to agree with the file name
        // make_misc() uses.
        if (on_image())
            args.insert(args.begin(), {"--image", "misc=/images/misc.img"});
        return args;
    }
    ToolRun varnel(const std::vector<std::string> &args) { return run_tool(with_images(args)); }
    ToolRun varnel_redirected(const std::vector<std::string> &args, const std::string &redirections)
    {
        return vt::run_tool_redirected(with_images(args), redirections);
    }
    std::string record_in(const std::string &path)
    {
        return vt::read_range(path, kRecordAt, kRecord);
    }
    // Only the record may differ from `before`.
    void expect_only_record_changed(const std::string &path, const std::string &before)
    {
        std::string now = vt::read_file(path);
        // The size is checked first because both comparisons depend on it: a file cut short or
        // grown would otherwise be reported as changed bytes, or make compare() throw when the
        // offset lies past its end.
        ASSERT_EQ(now.size(), before.size());
        EXPECT_TRUE(now.compare(0, kRecordAt, before, 0, kRecordAt) == 0)
            << "bytes before the record changed";
        // Compares from byte 3136 to the end of both strings. The record itself is skipped; each
        // test checks it separately through record_in().
        EXPECT_TRUE(now.compare(kRecordAt + kRecord, std::string::npos, before, kRecordAt + kRecord,
                                std::string::npos) == 0)
            << "bytes after the record changed";
    }
};

// Bool() yields false and true, so each TEST_P below runs twice, and the generator makes the two
// names end in "Machine" and "Image".
INSTANTIATE_TEST_SUITE_P(OnTheMachineAndOnAnImage, BootMessage, ::testing::Bool(),
                         [](const auto &where) { return where.param ? "Image" : "Machine"; });

TEST_P(BootMessage, SetReplacesTheCommandAndKeepsTheRestOfTheRecord)
{
    std::string content = vt::pattern(MiB, 2);
    const std::string old_command = "boot-recovery\n--wipe_data\n--locale=en_GB";
    // 40 characters and a NUL, written over a field of 32 bytes. The first 32 end with "--loca",
    // so the status field that follows begins with "le=en_GB" and its NUL. That is the text the
    // test later expects as the status.
    std::memcpy(content.data() + kRecordAt, old_command.c_str(), old_command.size() + 1);
    const std::string misc = make_misc(content);

    ToolRun set = varnel({"bootmsg", "set", "--command", "bootonce-bootloader"});
    EXPECT_EQ(set.status, 0) << describe(set);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "log I: Set boot command \"bootonce-bootloader\"\n"
                       "set the boot message record at byte 2048 of misc: command "
                       "'bootonce-bootloader'; status and recovery as they were\n");
    // The command field is replaced whole; the old text ran on past it, into
    // the status field, which is kept as it was.
    std::string expected = content.substr(kRecordAt, kRecord);
    // The whole field is zeroed before the 19 bytes of the new command go in, so bytes 19 to 31
    // must be zero. If the tool copied only the text, the old command's "--wipe_data" could still
    // be found behind it.
    std::memset(expected.data(), 0, 32);
    std::memcpy(expected.data(), "bootonce-bootloader", 19);
    EXPECT_EQ(record_in(misc), expected);
    expect_only_record_changed(misc, content);

    ToolRun get = varnel({"bootmsg", "get"});
    EXPECT_EQ(get.status, 0) << describe(get);
    std::vector<std::string> shown = lines(get.out);
    // One line for each field. The test indexes the first two, hence the ASSERT; the third comes
    // from the pattern and its text is not compared.
    ASSERT_EQ(shown.size(), 3u) << get.out;
    EXPECT_EQ(shown[0], "command:  bootonce-bootloader");
    EXPECT_EQ(shown[1], "status:   le=en_GB");
    EXPECT_EQ(get.err, "");
    // --json and --raw work together here because the record goes to a file. Only --raw - is
    // refused beside --json, as both would then want standard output.
    ToolRun as_json = varnel({"bootmsg", "get", "--json", "--raw", "/tmp/record.bin"});
    EXPECT_EQ(as_json.status, 0) << describe(as_json);
    json fields = json::parse(as_json.out);
    EXPECT_EQ(fields["command"], "bootonce-bootloader");
    EXPECT_EQ(fields["status"], "le=en_GB");
    EXPECT_EQ(fields["erased"], false);
    EXPECT_EQ(vt::read_file("/tmp/record.bin"), expected);
}

TEST_P(BootMessage, RawRecordsAndClearingWriteTheWholeRecord)
{
    const std::string content = vt::pattern(MiB, 3);
    const std::string misc = make_misc(content);
    const std::string raw = vt::pattern(kRecord, 4);
    vt::write_file("/tmp/in.bin", raw);

    ToolRun set = varnel({"bootmsg", "set", "--raw", "/tmp/in.bin"});
    EXPECT_EQ(set.status, 0) << describe(set);
    // The raw record replaces all 1088 bytes, unlike --command, which touches only its own 32. The
    // pattern here has another number than the image's, so an unchanged record could not pass for
    // a written one.
    EXPECT_EQ(record_in(misc), raw);
    expect_only_record_changed(misc, content);
    // The pattern has no NUL: the command is its whole field.
    ToolRun get = varnel({"bootmsg", "get", "--field", "command", "--raw", "/tmp/out.bin"});
    // With --field the output is the text of that one field and a line end, without the "command:"
    // label. A field with no NUL has to stop at 32 bytes and must not run on into the status.
    EXPECT_EQ(get.out, raw.substr(0, 32) + "\n");
    EXPECT_EQ(vt::read_file("/tmp/out.bin"), raw);

    // "-" is standard input and standard output, as for other tools.
    const std::string piped = vt::pattern(kRecord, 11);
    // Different bytes from the record already there: if standard input were ignored, the record
    // would still hold `raw` and the comparison below would fail.
    vt::write_file("/tmp/piped.bin", piped);
    set = varnel_redirected({"bootmsg", "set", "--raw", "-"}, "< /tmp/piped.bin");
    EXPECT_EQ(set.status, 0) << describe(set);
    EXPECT_EQ(record_in(misc), piped);
    get = varnel({"bootmsg", "get", "--raw", "-"});
    EXPECT_EQ(get.status, 0) << describe(get);
    // Compared inside EXPECT_TRUE so that a failure prints the message and not two runs of 1088
    // unreadable bytes. There is no line end after the record, which would make the output one
    // byte longer.
    EXPECT_TRUE(get.out == piped) << "standard output holds the record and nothing else";
    EXPECT_NE(access("-", F_OK), 0) << "no file named -";
    vt::write_file(misc, content);

    ToolRun clear = varnel({"bootmsg", "clear"});
    EXPECT_EQ(clear.status, 0) << describe(clear);
    EXPECT_EQ(clear.err, "log I: Set boot command \"\"\n"
                         "cleared the boot message record at byte 2048 of misc: all 1088 bytes "
                         "zero, every field empty\n");
    // Clearing zeroes the whole record, and the JSON below reports "erased" as false for it. Only
    // a record of 0xff bytes, as in the next test, counts as erased, though both show three empty
    // fields.
    EXPECT_EQ(record_in(misc), std::string(kRecord, '\0'));
    expect_only_record_changed(misc, content);
    get = varnel({"bootmsg", "get", "--json"});
    EXPECT_EQ(json::parse(get.out),
              json::parse(R"({"command": "", "status": "", "recovery": "", "erased": false})"));
}

TEST_P(BootMessage, AnErasedRecordHoldsNoCommandAndKeepsItsRestWhenOneIsSet)
{
    const std::string content(MiB, '\xff');
    const std::string misc = make_misc(content);
    ToolRun get = varnel({"bootmsg", "get", "--json"});
    EXPECT_EQ(get.status, 0) << describe(get);
    EXPECT_EQ(json::parse(get.out),
              json::parse(R"({"command": "", "status": "", "recovery": "", "erased": true})"));

    // The command field is written whole; the other fields stay erased.
    ToolRun set = varnel({"bootmsg", "set", "--command", "boot-recovery"});
    EXPECT_EQ(set.status, 0) << describe(set);
    // Expected are 13 bytes of text, 19 zeros and then 1056 bytes still 0xff. Setting one field
    // must not tidy up the others, even when what they hold is not text.
    std::string expected(kRecord, '\xff');
    std::memset(expected.data(), 0, 32);
    std::memcpy(expected.data(), "boot-recovery", 13);
    EXPECT_EQ(record_in(misc), expected);
}

TEST_P(BootMessage, AFailedReadIsLoggedAndWritesNothing)
{
    // Too small for the three pages the library reads.
    const std::string content = vt::pattern(4096, 5);
    const std::string misc = make_misc(content);
    vt::write_file("/tmp/kept.bin", "kept");
    ASSERT_EQ(symlink("/tmp/linked.bin", "/tmp/link"), 0);
    // The destinations are a file that does not exist, one that does, a link to nothing and
    // standard output. Each would be created, emptied or written to if the tool opened it before
    // it had the record, so the read must succeed first. The last two commands write to misc and
    // must stop at the same point.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"bootmsg", "get", "--raw", "/tmp/out.bin"},
             {"bootmsg", "get", "--raw", "/tmp/kept.bin"},
             {"bootmsg", "get", "--raw", "/tmp/link"},
             {"bootmsg", "get", "--raw", "-"},
             {"bootmsg", "set", "--command", "x"},
             {"bootmsg", "clear"},
         }) {
        SCOPED_TRACE(args[1]);
        ToolRun run = varnel(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.out, "");
        // One text fits all the commands because set and clear also begin by reading. The
        // library's lines come first and the tool's own line last.
        EXPECT_EQ(run.err, "blk: read error at 0x00001000 (No data available)\n"
                           "log E: Can't read misc\n"
                           "log E: (No data available)\n"
                           "varnel: cannot " +
                               // clear reads first too, for slot metadata there
                               std::string("read the boot message from") +
                               " misc: No data available\n");
        EXPECT_EQ(vt::read_file(misc), content);
        EXPECT_NE(access("/tmp/out.bin", F_OK), 0)
            << "nothing written when the record was not read";
        EXPECT_NE(access("/tmp/linked.bin", F_OK), 0) << "nothing made behind the link";
        EXPECT_EQ(vt::read_file("/tmp/kept.bin"), "kept") << "a file there is not truncated";
    }
}

TEST_P(BootMessage, TheRecordGoesWhereAShellsRedirectionWouldPutIt)
{
    std::string content = vt::pattern(MiB, 12);
    // 14 bytes are the 13 of the text and its NUL. Without the NUL the command would run on into
    // the pattern, and the output checked below would not begin as it does.
    std::memcpy(content.data() + kRecordAt, "boot-recovery", 14);
    make_misc(content);
    const std::string record = content.substr(kRecordAt, kRecord);
    ASSERT_EQ(mkdir("/tmp/out", 0755), 0);
    // Twice the record's length, so that a write which did not truncate the file would leave 1088
    // bytes of 'x' behind the record and fail the comparison of the whole file.
    vt::write_file("/tmp/out/longer.bin", std::string(2 * kRecord, 'x'));
    // Links that point at the machine's root, and relative ones.
    ASSERT_EQ(symlink("/tmp/out/existing.bin", "/tmp/absolute"), 0);
    ASSERT_EQ(symlink("/tmp/out/made.bin", "/tmp/dangling"), 0);
    // A relative target counts from the folder that holds the link, not from the working
    // directory: /tmp/relative leads to /tmp/out/relative.bin.
    ASSERT_EQ(symlink("out/relative.bin", "/tmp/relative"), 0);
    ASSERT_EQ(symlink("/tmp/out/longer.bin", "/tmp/to-longer"), 0);
    // Two steps, with nothing at the end of them: /tmp/chained leads to /tmp/dangling and that to
    // /tmp/out/made.bin, which the tool has to create there.
    ASSERT_EQ(symlink("/tmp/dangling", "/tmp/chained"), 0);
    ASSERT_EQ(symlink("/tmp/top.bin", "/tmp/to-top"), 0);
    vt::write_file("/tmp/out/existing.bin", "old");
    vt::write_file("/tmp/top.bin", "old");
    struct Case {
        std::string given;
        std::string written;
    } cases[] = {
        {"/tmp/absolute", "/tmp/out/existing.bin"},   {"/tmp/dangling", "/tmp/out/made.bin"},
        {"/tmp/relative", "/tmp/out/relative.bin"},   {"/tmp/to-longer", "/tmp/out/longer.bin"},
        {"/tmp/chained", "/tmp/out/made.bin"},        {"/tmp/to-top", "/tmp/top.bin"},
        {"/tmp/out/plain.bin", "/tmp/out/plain.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        // Two cases end at made.bin, and both need it to be missing, or the second would find the
        // file the first one made. For the other cases, and the first time round, the call may
        // fail, which does no harm.
        unlink("/tmp/out/made.bin");
        ToolRun run = varnel({"bootmsg", "get", "--raw", c.given});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out.rfind("command:  boot-recovery\nstatus:", 0), 0u) << run.out;
        EXPECT_TRUE(vt::read_file(c.written) == record) << "the record, whole, in " << c.written;
    }
}

TEST_P(BootMessage, TheListingIsScannedOnlyAsOftenAsTheLibraryMust)
{
    // Not a whole number of I/O blocks: each scan of the library says so,
    // of misc and of a cache beside it, which no command here works on and
    // whose warning is never shown.
    make_misc(std::string(1000 * 1024, '\0'));
    // 700 KiB is no multiple of 512 KiB either, so a scan has something to say about this
    // partition too. On the machine it need only exist to be scanned; on an image the path is
    // needed again for the --image option in the loop.
    const std::string cache = on_image()
                                  ? image("cache.img", std::string(700 * 1024, '\0'))
                                  : sandbox.add_file_partition("mmcblk0p6", "cache", 700 * 1024);
    vt::write_file("/tmp/in.bin", std::string(kRecord, '\0'));
    // Each scan gives this line once, so counting it counts the scans. 1024000 is 1000 KiB, that
    // is one block of 524288 bytes and 499712 left over.
    const std::string warned =
        "blk: partition \"misc\" size 1024000 not a multiple of io_buffer_size 524288\n";
    struct Case {
        std::vector<std::string> args;
        size_t scans;
    } cases[] = {
        {{"bootmsg", "get"}, 1},
        {{"bootmsg", "get", "--raw", "/tmp/out.bin"}, 1},
        // The library reads the record (to keep its other fields, and to
        // find slot metadata there), then writes it.
        {{"bootmsg", "clear"}, 2},
        {{"bootmsg", "set", "--raw", "/tmp/in.bin"}, 2},
        {{"bootmsg", "set", "--command", "x"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(command_line(c.args));
        std::vector<std::string> args = c.args;
        // varnel() later puts misc in front of this, so the tool gets both images: misc first,
        // then cache, then the command. On the machine the partition is already in the listing and
        // no option is needed.
        if (on_image())
            args.insert(args.begin(), {"--image", "cache=" + cache});
        ToolRun run = varnel(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.err.find("\"cache\""), std::string::npos) << run.err;
        size_t said = 0;
        // Moving on by one byte after a match is enough to find the next one, as the text cannot
        // overlap itself. When nothing more is found, `at` becomes npos and the loop ends.
        for (size_t at = 0; (at = run.err.find(warned, at)) != std::string::npos; at++)
            said++;
        // An exact count, so one scan more fails as much as one fewer. A change that makes the
        // tool look up the partition again by itself would show here, and to a user as a repeated
        // warning.
        EXPECT_EQ(said, c.scans) << run.err;
    }
}

TEST_F(Tool, APartitionsShortLastBlockIsErasedAsABlockOfItsOwn)
{
    // 1000 KiB: a block of 512 KiB, then one of 488 KiB.
    const std::string content = vt::pattern(1000 * 1024, 12);
    const std::string path = image("end.img", content);
    for (int blocks : {1, 2}) {
        SCOPED_TRACE(blocks);
        // The file starts from the pattern for each count; after a run with one block, the zeros
        // it left would otherwise hide part of what the run with two has to do.
        vt::write_file(path, content);
        ToolRun run = run_tool({"--image", "end=" + path, "erase", "end", "--blocks",
                                std::to_string(blocks), "--zero"});
        EXPECT_EQ(run.status, 0) << describe(run);
        std::string expected = content;
        // Two blocks of 512 KiB would be 1048576 bytes, but the file has 1024000, so the length is
        // cut to the file's size. With one block, 524288 bytes become zero and the remaining
        // 499712 keep the pattern. The comparison also fails if the file has grown.
        std::memset(expected.data(), 0, std::min<size_t>(expected.size(), blocks * 512 * 1024));
        EXPECT_TRUE(vt::read_file(path) == expected);
    }
    // The library warns of the size at its scan; the tool's refusal follows.
    vt::write_file(path, content);
    ToolRun run = run_tool({"--image", "end=" + path, "erase", "end", "--blocks", "3", "--zero"});
    EXPECT_EQ(run.status, 1) << describe(run);
    // The short block counts as a block, so the number given is 2. The line end at the front of
    // the text makes sure that the tool's message starts a line of its own, after the library's
    // warning.
    EXPECT_NE(run.err.find("\nvarnel: end holds 2 I/O blocks of 512.0 KiB: it has no 3 to erase\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(vt::read_file(path) == content);
}

// ---- bad input: one line, status 1, nothing written ----

TEST_F(Tool, BadInputIsRefusedWithOneLineAndNothingWritten)
{
    // Path and contents of each file, kept so that one loop can write them and another can compare
    // them all at the end. The two records miss the exact length by one byte on either side, 1087
    // and 1089.
    std::map<std::string, std::string> files = {
        {"/images/misc.img", vt::pattern(MiB, 6)},
        {"/images/data.img", vt::pattern(256 * 1024, 7)},
        {"/images/odd.img", vt::pattern(1000, 8)},
        {"/images/empty.img", ""},
        {"/images/short.rec", vt::pattern(kRecord - 1, 9)},
        {"/images/long.rec", vt::pattern(kRecord + 1, 10)},
        {"/images/file", "not a folder"},
    };
    for (const auto &[path, bytes] : files)
        vt::write_file(path, bytes);
    ASSERT_EQ(mkdir("/images/folder", 0755), 0);
    // A socket cannot be opened, not even by root.
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/images/socket.img");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Named partitions of the machine are refused by the same rules as images. At 8192 bytes this
    // one is a single I/O block, so asking for two must fail before any of it is erased.
    sandbox.add_file_partition("mmcblk0p1", "boot", 8192);

    const std::string misc = "misc=/images/misc.img";
    // Each command is well formed and fails only on what it finds. Some cases mix a good image
    // with a bad one: misc can be used, but odd.img beside it is 1000 bytes, and "bootmsg clear"
    // must then leave misc alone as well. The lists of names in the messages hold the images given
    // on that command line.
    struct Case {
        std::vector<std::string> args;
        std::string message;  // after "varnel: "
    } cases[] = {
        {{"--image", "misc=/images/none.img", "bootmsg", "get"},
         "cannot open image /images/none.img: No such file or directory"},
        {{"--image", "misc=/images/socket.img", "bootmsg", "get"},
         "cannot open image /images/socket.img: No such device or address"},
        {{"--image", "misc=/images/folder", "bootmsg", "get"},
         "image /images/folder is not a regular file"},
        {{"--image", misc, "--image", "odd=/images/odd.img", "bootmsg", "clear"},
         "image /images/odd.img is 1000 bytes, not a whole number of 1 KiB blocks"},
        {{"--image", "misc=/images/empty.img", "bootmsg", "clear"},
         "image /images/empty.img is empty"},
        {{"--image", misc, "erase", "cache"}, "no image named cache (the images are misc)"},
        {{"--image", "data=/images/data.img", "bootmsg", "set", "--command", "x"},
         "no image named misc (the images are data)"},
        {{"--image", "data=/images/data.img", "bootmsg", "get"}, "no partition named misc"},
        {{"erase", "cache"}, "no partition named cache"},
        {{"bootmsg", "clear"}, "no partition named misc"},
        {{"--image", misc, "bootmsg", "set", "--raw", "/images/short.rec"},
         "/images/short.rec is 1087 bytes; a boot message record is exactly 1088"},
        {{"--image", misc, "bootmsg", "set", "--raw", "/images/long.rec"},
         "/images/long.rec is more than 1088 bytes; a boot message record is exactly 1088"},
        {{"--image", misc, "bootmsg", "set", "--raw", "/images/none.rec"},
         "cannot open /images/none.rec: No such file or directory"},
        {{"--image", misc, "bootmsg", "set", "--raw", "-"},
         "standard input is 0 bytes; a boot message record is exactly 1088"},
        {{"--image", misc, "bootmsg", "get", "--raw", "/images/none/out.rec"},
         "cannot write /images/none/out.rec: /images/none: No such file or directory"},
        {{"--image", misc, "bootmsg", "get", "--raw", "/images/folder"},
         "/images/folder is a folder"},
        {{"--image", misc, "mount", "misc", "/images/none"},
         "mount point /images/none: No such file or directory"},
        {{"--image", misc, "mount", "misc", "/images/file"},
         "mount point /images/file is not a directory"},
        {{"mount", "boot", "/images/none"}, "mount point /images/none: No such file or directory"},
        {{"--image", misc, "erase", "misc", "--blocks", "3"},
         "misc holds 2 I/O blocks of 512.0 KiB: it has no 3 to erase"},
        {{"--image", "data=/images/data.img", "erase", "data", "--blocks", "2"},
         "data holds 1 I/O blocks of 256.0 KiB: it has no 2 to erase"},
        {{"erase", "boot", "--blocks", "2"},
         "boot holds 1 I/O blocks of 8.0 KiB: it has no 2 to erase"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(command_line(c.args));
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.out, "");
        // The whole of standard error has to be this one line. A warning or log line from the
        // library ahead of it would fail the case, so these mistakes have to be found before the
        // library has anything to say.
        EXPECT_EQ(run.err, "varnel: " + c.message + "\n");
    }
    for (const auto &[path, bytes] : files)
        EXPECT_EQ(vt::read_file(path), bytes) << path;
    // The partition was never given contents, so it is compared with zeros. The refused erase of
    // two blocks is the case that could have changed it, and a change of its size would show as
    // well.
    EXPECT_EQ(vt::read_file("/dev/block/mmcblk0p1"), std::string(8192, '\0'));
    // Several cases name /images/none, as a mount point and as the folder of a --raw file. The
    // tool must report that it is missing and not create it.
    EXPECT_NE(access("/images/none", F_OK), 0);
    close(sock);
}

}  // namespace
