// SPDX-License-Identifier: Apache-2.0
// The varnel tool's erase, format and mount, run as a user runs them: the
// progress bar on a terminal and its absence elsewhere, real loop devices,
// mke2fs and mounts for images (root only), and nothing left behind.
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using vt::describe;
using vt::run_tool;
using vt::ToolOptions;
using vt::ToolRun;

// Runs erase, format and mount as child processes, on images and on partitions of a sandboxed
// machine, and compares exit status, output and the bytes left behind. Most tests prepare an
// image, run the tool, then check that no loop device still holds the image. The tests of long
// mounts start the tool in the background, learn the command's process id from a file, signal the
// tool and follow the end of both processes. Tests that need loop devices or a terminal skip
// themselves where these cannot be had.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// The frames of a progress bar drawn in place, each "\r" followed by the
// whole line: the part after the bar ("  40%  16.0 MiB / 40.0 MiB") of
// each, checking that each frame has the bar of `label` and that the line
// is ended once, after the last.
std::vector<std::string> frames(const std::string &screen, const std::string &label)
{
    std::vector<std::string> out;
    // This also catches an empty screen, which the next check alone would let through: there find
    // gives npos, and size() - 1 wraps round to the same value.
    EXPECT_EQ(screen.rfind("\r", 0), 0u) << screen;
    EXPECT_EQ(screen.find('\n'), screen.size() - 1) << "one line end, at the end: " << screen;
    size_t at = 0;
    while ((at = screen.find('\r', at)) != std::string::npos) {
        // A frame ends at the next carriage return or, for the last one, at the line end. A search
        // that finds nothing gives npos, the largest value, so min takes the other. For "\rabc\n"
        // the end is 4 and the frame is the 3 characters between.
        size_t end = std::min(screen.find('\r', at + 1), screen.find('\n', at));
        std::string frame = screen.substr(at + 1, end - at - 1);
        const std::string head = "erasing " + label + " [";
        EXPECT_EQ(frame.rfind(head, 0), 0u) << frame;
        size_t close = frame.find("] ");
        // The bar is 30 cells wide at every percentage, so a frame covers the one drawn before it.
        EXPECT_EQ(close, head.size() + 30) << frame;
        // Between the brackets only '#' and '.' may stand, so the first other character has to be
        // the closing bracket itself.
        EXPECT_EQ(frame.find_first_not_of("#.", head.size()), close) << frame;
        // Skips the bracket and one space. The percentage keeps its own padding, as in "  0%" and
        // " 40%".
        out.push_back(frame.substr(close + 2));
        // Goes on from the end of this frame. After the last one that is the line end, where no
        // further carriage return is found and the loop stops.
        at = end;
    }
    return out;
}

// The tool mounting the image at `path` on `dir` for a program that runs
// until it is stopped, its process id in `pid_file` once it runs.
std::vector<std::string> mount_serving_a_long_command(const std::string &path,
                                                      const std::string &dir,
                                                      const std::string &pid_file)
{
    // The shell writes its id to a file of another name and then renames it, so whoever sees
    // pid_file finds it complete. The exec keeps the process id, so the number written is that of
    // the running sleep.
    return {"--image",
            "data=" + path,
            "mount",
            "data",
            dir,
            "--",
            "/bin/sh",
            "-c",
            "echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file +
                " && exec sleep 600"};
}

// The process id the long command wrote, once it has (0 if it never did).
pid_t started(const std::string &pid_file)
{
    // Waits up to 400 times 25 ms, about 10 seconds. The file's presence is enough to go by,
    // because it appears by a rename with its content already in it.
    for (int attempt = 0; attempt < 400; attempt++) {
        if (access(pid_file.c_str(), F_OK) == 0)
            return static_cast<pid_t>(std::atoi(vt::read_file(pid_file).c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

// A process that must not outlive the test: it is made to end (and reaped)
// when this goes, whatever the test found.
class EndedAtLast {
public:
    explicit EndedAtLast(pid_t pid) : pid_(pid) {}
    // A copy would end the same process a second time, when the number might belong to another
    // one.
    EndedAtLast(const EndedAtLast &) = delete;
    EndedAtLast &operator=(const EndedAtLast &) = delete;
    ~EndedAtLast()
    {
        // started gives 0 when the command never ran, and kill with 0 would signal the test's own
        // process group.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            vt::ends(pid_);
        }
    }

private:
    pid_t pid_;
};

class ToolVolume : public vt::SandboxTest {
protected:
    void TearDown() override
    {
        for (const char *dir : {"/tmp/mnt", "/images/mnt"}) {
            // Mounts can be stacked on one directory, so it is unmounted until umount2 fails. A
            // directory that does not exist or has nothing mounted fails at once, which ends the
            // loop too.
            while (umount2(dir, MNT_DETACH) == 0) {
            }
        }
    }
    std::string image(const std::string &file, const std::string &bytes)
    {
        std::string path = "/images/" + file;
        vt::write_file(path, bytes);
        return path;
    }
    void expect_nothing_left(const std::string &image_path)
    {
        EXPECT_EQ(vt::loops_over(image_path), std::vector<int>())
            << "loop devices left over " << image_path;
    }
    // An ext3 image at `path` holding `hello`, and /images/mnt to mount it
    // on. Whatever a tool leaves comes to the test, to be seen ending.
    void prepare_for_long_commands(const std::string &path, const std::string &hello)
    {
        // With the test as subreaper, a command orphaned by the tool's death becomes the test's
        // child rather than init's, so the test can wait for it.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        vt::make_ext3_image(path, 16 * MiB, hello);
        // Fails if the directory exists, so this is called once in a test, before any loop over
        // cases. A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    }
    // Sends `signal` to a tool serving `command` with the image at `path`
    // mounted; the tool must exit with `status`, the command end with it,
    // and the image be let go, its file system sound.
    void stop_and_expect_all_ended(vt::ToolInBackground &tool, int signal, int status,
                                   pid_t command, const std::string &path)
    {
        // The order of the checks follows the way things end: the tool is waited for first, then
        // the command, then the loop device, and only then is the image examined, when nothing
        // writes it any more.
        ASSERT_EQ(kill(tool.pid(), signal), 0);
        ToolRun run = tool.wait();
        EXPECT_EQ(run.status, status) << describe(run);
        EXPECT_TRUE(vt::ends(command)) << "the command outlived the tool";
        // The loop device goes only with the mount.
        expect_nothing_left(path);
        std::string checked;
        // With -n e2fsck changes nothing and with -f it checks even a file system marked clean.
        // Status 0 means that it found no errors.
        EXPECT_EQ(vt::run_program({"/usr/sbin/e2fsck", "-n", "-f", path}, &checked), 0) << checked;
    }
};

// ---- erasing ----

TEST_F(ToolVolume, TheProgressBarIsDrawnOnlyWhenStandardErrorIsATerminal)
{
    // Shorter than a discard: erased with written zeros, so a partition that
    // is a plain file (an image, without root) will do.
    const std::string content = vt::pattern(448 * KiB, 1);
    // The machine's partition and the image get the same size and content, so the cases differ
    // only in how the target is named and where the streams go.
    const std::string node = sandbox.add_file_partition("mmcblk0p3", "misc", content.size());
    image("misc.img", content);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string path;
        ToolOptions options;
    } cases[] = {
        {"machine, terminal", {"erase", "misc"}, node, {.terminal_err = true}},
        {"image, terminal",
         {"--image", "misc=/images/misc.img", "erase", "misc"},
         "/images/misc.img",
         {.terminal_err = true}},
        {"machine, no terminal", {"erase", "misc"}, node, {}},
        {"image, only standard output a terminal",
         {"--image", "misc=/images/misc.img", "erase", "misc", "--blocks", "1"},
         "/images/misc.img",
         {.terminal_out = true}},
    };
    // Looked up once: without a terminal the cases that need one are passed over, and the others
    // still run.
    const std::string no_terminal = vt::terminal_unavailable();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.options.terminal_err || c.options.terminal_out) && !no_terminal.empty())
            continue;
        // The case before left zeros here, so the pattern is put back. Otherwise an erase that did
        // nothing would pass.
        vt::write_file(c.path, content);
        ToolRun run = run_tool(c.args, c.options);
        EXPECT_EQ(run.status, 0) << describe(run);
        // This holds for the case with --blocks 1 as well: one block covers all 448 KiB.
        EXPECT_EQ(vt::read_file(c.path), std::string(content.size(), '\0'));
        // The summary follows, on a line of its own, terminal or not.
        const size_t bar_end = run.err.find('\n') + 1;
        if (c.options.terminal_err) {
            // The erase is a single stretch, so there are just two frames, one before it and one
            // after it.
            EXPECT_EQ(
                frames(run.err.substr(0, bar_end), "misc"),
                (std::vector<std::string>{"  0%  0 B / 448.0 KiB", "100%  448.0 KiB / 448.0 KiB"}));
        } else {
            // In the last case standard output is the terminal and standard error is not, which
            // must neither draw the bar nor move it to the other stream.
            EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
        }
        const std::string summary = c.options.terminal_err ? run.err.substr(bar_end) : run.err;
        EXPECT_EQ(summary.rfind("erased misc in ", 0), 0u) << summary;
        // The first line end is also the last character, so the summary is one line with nothing
        // after it.
        EXPECT_EQ(summary.find('\n'), summary.size() - 1) << summary;
    }
    // Skipping only here, after the loop, still lets a failure in the cases that did run be
    // reported.
    if (!no_terminal.empty())
        GTEST_SKIP() << "the cases on a terminal were left out: " << no_terminal;
}

TEST_F(ToolVolume, AnImageIsErasedByDiscardOnALoopDeviceWithEachStretchShown)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (std::string why = vt::terminal_unavailable(); !why.empty())
        GTEST_SKIP() << "the bar needs a terminal: " << why;
    struct Case {
        uint64_t size;
        // Options put after the partition's name, empty for an erase of the whole image.
        std::vector<std::string> extra;
        // How many bytes from the start must become zero. Three blocks are 1536 KiB, so a block of
        // this image is 512 KiB.
        uint64_t erased;
        // The frames in order, one before the first stretch and one after each. For 40 MiB the
        // stretches are 16, 16 and 8 MiB, which gives 40%, 80% and 100%. The 1.5 MiB fit into one
        // stretch and go from 0% straight to 100%.
        std::vector<std::string> shown;
    } cases[] = {
        {40 * MiB,
         {},
         40 * MiB,
         {"  0%  0 B / 40.0 MiB", " 40%  16.0 MiB / 40.0 MiB", " 80%  32.0 MiB / 40.0 MiB",
          "100%  40.0 MiB / 40.0 MiB"}},
        {4 * MiB,
         {"--blocks", "3"},
         1536 * KiB,
         {"  0%  0 B / 1.5 MiB", "100%  1.5 MiB / 1.5 MiB"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = vt::pattern(c.size, 2);
        const std::string path = image("cache.img", content);
        std::vector<std::string> args = {"--image", "cache=" + path, "erase", "cache"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun run = run_tool(args, {.terminal_err = true});
        EXPECT_EQ(run.status, 0) << describe(run);
        // Only the first line is the bar. The summary after it would break the rule of one line
        // end in frames.
        EXPECT_EQ(frames(run.err.substr(0, run.err.find('\n') + 1), "cache"), c.shown);
        std::string expected = content;
        // The rest of the pattern stays in what is expected, so an erase that runs too far is
        // caught as well as one that stops short.
        std::memset(expected.data(), 0, c.erased);
        // Compared inside EXPECT_TRUE, a mismatch prints the short message and not two contents of
        // up to 40 MiB.
        EXPECT_TRUE(vt::read_file(path) == expected)
            << "exactly the first " << c.erased << " bytes erased";
        expect_nothing_left(path);
    }
}

TEST_F(ToolVolume, WithoutRootWhatNeedsALoopDeviceIsRefusedAndWritesNothing)
{
    // As root, the tool runs as nobody; in a user namespace the test is root
    // only there, and so is the tool.
    ToolOptions options;
    if (sandbox.real_root())
        options.uid = 65534;
    // At 1 MiB the image is long enough to be erased by discard, which needs a loop device. The
    // 448 KiB of the bar's test are erased with written zeros and need none.
    const std::string content = vt::pattern(MiB, 3);
    const std::string path = image("cache.img", content);
    // Anyone may write the image, so the refusal comes from the missing right to attach a loop
    // device and not from the file's permissions.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    const std::string needs =
        " needs image " + path + " on a loop device, and attaching one needs root\n";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"erase", "cache"}, "varnel: erasing 1.0 MiB (by discard)" + needs},
        {{"format", "cache", "--erase"}, "varnel: formatting" + needs},
        {{"mount", "cache", "/images/mnt", "--", "/bin/true"}, "varnel: mounting" + needs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--image", "cache=" + path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = run_tool(args, options);
        // The child could not change its user, so the tool itself never ran and there is nothing
        // to judge.
        if (run.status == vt::kCannotBecomeUser)
            GTEST_SKIP() << "cannot become nobody here";
        // Status 127 without a word is taken as the tool's program not having started. When the
        // tool fails to run a command it exits with 127 too, but says why.
        if (run.status == 127 && run.err.empty())
            GTEST_SKIP() << "nobody cannot reach the build tree here";
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.err, c.said);
        // The image still holds the pattern, so even format with --erase stopped before its first
        // write.
        EXPECT_EQ(vt::read_file(path), content);
    }
}

// ---- formatting ----

TEST_F(ToolVolume, AnImageIsErasedAndFormattedAsExt3)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (std::string why = vt::terminal_unavailable(); !why.empty())
        GTEST_SKIP() << "the bar needs a terminal: " << why;
    const std::string path = image("cache.img", vt::pattern(64 * MiB, 4));
    ToolRun run = run_tool({"--image", "cache=" + path, "format", "cache", "--erase"},
                           {.terminal_err = true});
    EXPECT_EQ(run.status, 0) << describe(run);
    // The bar comes first, ended before mke2fs has its say.
    size_t bar_end = run.err.find("100%  64.0 MiB / 64.0 MiB\n");
    ASSERT_NE(bar_end, std::string::npos) << run.err;
    // Cuts off the bar's line, because what mke2fs prints after it has line ends of its own that
    // frames would reject.
    std::string bar = run.err.substr(0, run.err.find('\n') + 1);
    EXPECT_EQ(frames(bar, "cache").back(), "100%  64.0 MiB / 64.0 MiB");
    // The partition's name becomes the volume label. The loop device's number is left open, as it
    // depends on which one was free.
    EXPECT_NE(run.err.find(" mke2fs -m 0 -j -L cache /dev/block/loop"), std::string::npos)
        << run.err;
    // The machine's mke2fs is at every path the library tries, the first
    // too.
    EXPECT_EQ(run.err.find("failed to exec"), std::string::npos) << run.err;

    std::string info;
    ASSERT_EQ(vt::run_program({"/usr/sbin/dumpe2fs", "-h", path}, &info), 0) << info;
    EXPECT_NE(info.find("Filesystem volume name:   cache\n"), std::string::npos) << info;
    // A journal is what the -j option adds, and what makes the file system ext3 rather than ext2.
    EXPECT_NE(info.find("has_journal"), std::string::npos) << info;
    EXPECT_NE(info.find("Block count:              65152\n"), std::string::npos) << info;
    expect_nothing_left(path);
}

TEST_F(ToolVolume, WithoutMke2fsAPartitionIsNeitherErasedNorFormatted)
{
    // The sandbox has neither /sbin/mke2fs_static nor /system/bin/mke2fs.
    const std::string content = vt::pattern(MiB, 5);
    const std::string node = sandbox.add_file_partition("mmcblk0p4", "cache", content.size());
    vt::write_file(node, content);
    ToolRun run = run_tool({"format", "cache", "--erase"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.err, "varnel: no mke2fs to format with: the library runs /sbin/mke2fs_static or "
                       "/system/bin/mke2fs, "
                       "and there is none\n");
    // Formatting was asked for together with an erase, so the unchanged content shows that mke2fs
    // is looked for before the erase begins.
    EXPECT_EQ(vt::read_file(node), content);
}

// ---- mounting ----

TEST_F(ToolVolume, AMountedImageServesACommandAndEndsWithTheTool)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string path = "/images/data.img";
    vt::make_ext3_image(path, 16 * MiB, "hello from the image\n");
    // All zeros, so no file system signature can be found in it.
    image("blank.img", std::string(16 * MiB, '\0'));
    // With mode 0700 the root directory of this file system can be searched only by its owner,
    // which the last mount below runs into.
    vt::make_ext3_image("/images/private.img", 16 * MiB, "", 0700);
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    const std::vector<std::string> data = {"--image", "data=" + path,
                                           "--image", "blank=/images/blank.img",
                                           "--image", "private=/images/private.img"};
    // Takes the arguments by value, since it puts the three image options in front of them. Every
    // run is given all three images and uses one.
    auto varnel = [&](std::vector<std::string> args) {
        args.insert(args.begin(), data.begin(), data.end());
        return run_tool(args);
    };

    ToolRun run = varnel({"mount", "data", "/images/mnt", "--", "/bin/sh", "-c",
                          "cat /images/mnt/hello && echo new > /images/mnt/new && exit 7"});
    // The tool exits with the command's own status, here the 7 of the shell's exit.
    EXPECT_EQ(run.status, 7) << describe(run);
    EXPECT_EQ(run.out, "hello from the image\n");
    EXPECT_EQ(run.err, "");
    std::string written;
    // debugfs reads the image file directly, without a mount, so finding the new file shows that
    // the write reached the image before the tool ended. Its output is searched rather than
    // compared, as it can hold more than the file.
    EXPECT_EQ(vt::run_program({"/usr/sbin/debugfs", "-R", "cat /new", path}, &written), 0);
    EXPECT_NE(written.find("new\n"), std::string::npos) << written;
    EXPECT_FALSE(vt::mounted_at("/images/mnt"));
    expect_nothing_left(path);

    // Read-only, not even the journal may write the image.
    const std::string before = vt::read_file(path);
    // The commands are joined by a semicolon, so the shell's status is that of touch, which fails
    // with 1 on the read-only mount, while the output of cat is still seen.
    run = varnel({"mount", "data", "/images/mnt", "--read-only", "--", "/bin/sh", "-c",
                  "cat /images/mnt/hello; touch /images/mnt/x"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.out.rfind("Mount /dev/block/loop", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(" on /images/mnt read-only\nhello from the image\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
    EXPECT_TRUE(vt::read_file(path) == before) << "a read-only mount changed the image";

    // Without a command the mount succeeds and the status is 0, but the mount ends with the tool,
    // so standard error has to say how to make use of it.
    run = varnel({"mount", "data", "/images/mnt"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(
        run.err,
        "varnel: data mounted on /images/mnt, but only inside varnel's private mount namespace, "
        "where it ends with varnel: to use it, give a COMMAND after --\n");

    run = varnel({"mount", "data", "/images/mnt", "--", "/no/such/program"});
    EXPECT_EQ(run.status, 127) << describe(run);
    EXPECT_EQ(run.err, "varnel: cannot run /no/such/program: No such file or directory\n");

    // Finding no signature is no error yet: ext3 is tried, and it is the kernel that turns the
    // zeros down with "Invalid argument". Both messages are expected, in that order.
    run = varnel({"mount", "blank", "/images/mnt", "--", "/bin/true"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "varnel: no file system signature found on blank: mounting it as ext3, the type "
              "format makes\n"
              "varnel: mount of blank (ext3, the default: no signature found) on /images/mnt "
              "failed: Invalid argument\n");

    // Read-only, a root that is not searchable cannot be made so: the
    // library fails with the image mounted, and the tool unmounts it.
    const std::string private_before = vt::read_file("/images/private.img");
    run = varnel({"mount", "private", "/images/mnt", "--read-only", "--", "/bin/true"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.out.find(" on /images/mnt read-only\nFixing execute permissions for /images/mnt\n"
                           "Couldn't fix permissions for /images/mnt: Read-only file system\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err,
              "varnel: private mounted on /images/mnt, but its root could not be made searchable: "
              "Read-only file system; unmounted again\n");
    EXPECT_TRUE(vt::read_file("/images/private.img") == private_before);

    // Checked once for all the runs above, whether they succeeded or failed after mounting.
    EXPECT_FALSE(vt::mounted_at("/images/mnt"));
    for (const char *image_path : {"/images/data.img", "/images/blank.img", "/images/private.img"})
        expect_nothing_left(image_path);
}

TEST_F(ToolVolume, ATypeThatMountsNoDeviceIsRefusedBeforeAnythingIsDone)
{
    // The first case means this partition of the machine and the second the image. Loop devices
    // are not required by this test, as the refusal comes before one would be attached.
    sandbox.add_file_partition("mmcblk0p2", "data", MiB);
    const std::string content = vt::pattern(MiB, 6);
    const std::string path = image("data.img", content);
    ASSERT_EQ(mkdir("/images/mnt", 0755), 0);
    struct Case {
        // The two cases also give --type in both its forms, with the value as the next argument
        // and joined by an equals sign.
        std::vector<std::string> args;
        std::string type;
    } cases[] = {
        {{"mount", "data", "/images/mnt", "--type", "tmpfs"}, "tmpfs"},
        {{"--image", "data=" + path, "mount", "data", "/images/mnt", "--type=proc", "--",
          "/bin/true"},
         "proc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "varnel: " + c.type +
                               " is a file system without a device (nodev in /proc/filesystems): "
                               "it cannot mount data\n");
        EXPECT_FALSE(vt::mounted_at("/images/mnt"));
        // The image is looked at after both cases, although only the second one names it.
        EXPECT_EQ(vt::read_file(path), content);
        expect_nothing_left(path);
    }
}

TEST_F(ToolVolume, TheCommandAMountServesEndsWithTheTool)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string path = "/images/data.img", pid_file = "/images/command.pid";
    prepare_for_long_commands(path, "hello\n");
    struct Case {
        int signal;
        // A tool that exits by itself and one that is killed are told alike, as 128 plus the
        // signal: 143 for SIGTERM (15) and 137 for SIGKILL (9).
        int status;
    } cases[] = {
        // Passed on to the command, whose status the tool exits with.
        {SIGTERM, 128 + SIGTERM},
        {SIGINT, 128 + SIGINT},
        {SIGHUP, 128 + SIGHUP},
        // The tool cannot pass this on: the command is killed as it goes.
        {SIGKILL, 128 + SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        // Without this, started would find the file of the case before and return the id of a
        // command that has already ended.
        unlink(pid_file.c_str());
        vt::ToolInBackground tool(mount_serving_a_long_command(path, "/images/mnt", pid_file));
        pid_t command = started(pid_file);
        // Made before the ASSERT below, which returns from the test on failure. It is also
        // destroyed before the tool's object, being declared after it.
        EndedAtLast command_ended(command);
        ASSERT_GT(command, 0) << "the command never ran";

        stop_and_expect_all_ended(tool, c.signal, c.status, command, path);
    }
}

TEST_F(ToolVolume, AnImageInUseIsRefusedToAnotherRun)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string path = "/images/data.img", pid_file = "/images/command.pid";
    prepare_for_long_commands(path, "kept\n");
    // The second mount gets a directory of its own, so it is the image that is in use and not the
    // place to mount it.
    ASSERT_EQ(mkdir("/images/other", 0755), 0);
    vt::ToolInBackground mounted(mount_serving_a_long_command(path, "/images/mnt", pid_file));
    pid_t command = started(pid_file);
    EndedAtLast command_ended(command);
    ASSERT_GT(command, 0) << "the command never ran";

    const std::string before = vt::read_file(path);
    // Even a read-only mount is turned away while the image is in use. The bootmsg run gives the
    // same file under another name, which shows that the refusal goes by the file and not by the
    // name.
    for (const std::vector<std::string> &second : std::vector<std::vector<std::string>>{
             {"--image", "data=" + path, "format", "data"},
             {"--image", "data=" + path, "erase", "data", "--blocks", "1"},
             {"--image", "misc=" + path, "bootmsg", "clear"},
             {"--image", "data=" + path, "mount", "data", "/images/other", "--read-only", "--",
              "/bin/true"},
         }) {
        // The first two arguments are --image and its value, so the third is the command's word.
        SCOPED_TRACE(second[2]);
        ToolRun run = run_tool(second);
        EXPECT_EQ(run.status, 1) << describe(run);
        // The process named is the tool that holds the image, not the command it serves.
        EXPECT_EQ(run.err, "varnel: image " + path +
                               " is being written by another varnel, process " +
                               std::to_string(mounted.pid()) + ": give --wait to wait for it\n");
    }
    stop_and_expect_all_ended(mounted, SIGTERM, 128 + SIGTERM, command, path);
    std::string kept;
    // The file made with the image is still readable after the refused format and erase.
    EXPECT_EQ(vt::run_program({"/usr/sbin/debugfs", "-R", "cat /hello", path}, &kept), 0);
    EXPECT_NE(kept.find("kept\n"), std::string::npos) << kept;
}

TEST_F(ToolVolume, AMountOfTheMachinesPartitionStays)
{
    VT_REQUIRE_LOOP_DEVICES();
    vt::make_ext3_image("/images/data.img", 16 * MiB, "on the machine\n");
    sandbox.add_loop_partition_over("data", "/images/data.img");
    ASSERT_EQ(mkdir("/tmp/mnt", 0755), 0);
    // No command is given, as in the image's case above, but here there is no note on standard
    // error: the mount is made where the rest of the machine sees it.
    ToolRun run = run_tool({"mount", "data", "/tmp/mnt"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(vt::mounted_at("/tmp/mnt"));
    // The test reads the file itself after the tool has exited, so the mount has outlived it.
    // TearDown takes it away.
    EXPECT_EQ(vt::read_file("/tmp/mnt/hello"), "on the machine\n");
}

}  // namespace
