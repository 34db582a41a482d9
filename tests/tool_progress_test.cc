// SPDX-License-Identifier: Apache-2.0
// What varnel shows while it works, on terminals of every width, and what
// a write, a read, an erase or a format stopped by a signal leaves and
// says. The images come through a FIFO where the test must hold the tool at
// a point of its choosing: the tool waits for the bytes the test has not
// yet given; an erase is held inside a request of the fault disk's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
using vt::ToolRun;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// The library's I/O block.
constexpr uint64_t kBlock = 512 * KiB;

// `image` (a whole number of 4 KiB blocks) as an Android sparse image of
// one raw chunk, whose header tells the image's size.
std::string sparse_of(const std::string &image)
{
    std::string bytes;
    auto le = [&](uint64_t value, int size) {
        for (int i = 0; i < size; i++)
            bytes += static_cast<char>(value >> (8 * i));
    };
    const uint64_t blocks = image.size() / 4096;
    le(0xed26ff3a, 4), le(1, 2), le(0, 2), le(28, 2), le(12, 2), le(4096, 4), le(blocks, 4);
    le(1, 4), le(0, 4);
    le(0xcac1, 2), le(0, 2), le(blocks, 4), le(12 + image.size(), 4);
    return bytes + image;
}

// The frames of the progress lines on `screen`: what follows each "\r",
// up to the next "\r" or line end.
std::vector<std::string> frames(const std::string &screen)
{
    std::vector<std::string> out;
    for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1))
        out.push_back(screen.substr(at + 1, screen.find_first_of("\r\n", at + 1) - at - 1));
    return out;
}

// The last line of `text` that ends in a line end.
std::string last_line(const std::string &text)
{
    std::vector<std::string> all = vt::lines(text);
    return all.empty() ? "" : all.back();
}

// Whether the bytes at `offset` of `path` come to be `bytes`, within a
// generous while: the writers put them there in their own time.
bool comes_to_hold(const std::string &path, uint64_t offset, const std::string &bytes)
{
    for (int attempt = 0; attempt < 400; attempt++) {
        if (vt::read_range(path, offset, bytes.size()) == bytes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class ToolProgress : public vt::SandboxTest {
protected:
    std::string put(const std::string &file, const std::string &bytes)
    {
        std::string path = "/images/" + file;
        vt::write_file(path, bytes);
        return path;
    }
    std::string fifo(const std::string &file)
    {
        std::string path = "/images/" + file;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        return path;
    }
};

// ---- on a terminal ----

// Each redraw stays on its line: no frame reaches the terminal's last
// column, where some terminals move on to the next line at once, so that
// the next "\r" would redraw that one. A wide terminal has the whole line,
// its bar 30 cells wide; the percentage is never left out; a name too long
// for a narrow terminal is cut, not wrapped.
TEST_F(ToolProgress, EveryFrameFitsTheTerminalAndAWideOneHasTheWholeLine)
{
    if (std::string why = vt::terminal_unavailable(); !why.empty())
        GTEST_SKIP() << "needs a pseudo-terminal: " << why;
    // A raw image with a stretch of zeros, punched and then checked: the
    // write draws a line for each.
    std::string image = vt::pattern(3 * MiB, 50);
    std::memset(image.data() + kBlock, 0, kBlock);
    const std::string path = put("image.raw", image);
    const std::vector<std::string> names = {"system",
                                            "a_partition_named_longer_than_forty_columns"};
    for (unsigned short columns : {40, 80, 200}) {
        for (const std::string &name : names) {
            const std::string target = put("target.img", vt::pattern(4 * MiB, 51));
            const std::string place = "--image=" + name + "=" + target;
            const std::vector<std::vector<std::string>> commands = {
                {place, "write", name, path},
                {place, "verify", name, path},
                {place, "read", name, "/images/copy"},
                {place, "erase", name, "--zero"},
            };
            for (const std::vector<std::string> &args : commands) {
                SCOPED_TRACE(std::to_string(columns) + " columns: " + args[1] + " " + name);
                ToolRun run = vt::run_tool_on_terminal(args, columns);
                EXPECT_EQ(run.status, 0) << describe(run);
                const std::vector<std::string> shown = frames(run.err);
                ASSERT_FALSE(shown.empty()) << run.err;
                for (const std::string &frame : shown) {
                    EXPECT_LT(frame.size(), columns) << frame;
                    EXPECT_NE(frame.find_first_not_of(' '), std::string::npos) << run.err;
                }
                // Each line's last frame, before the line end.
                for (size_t end = run.err.find('\n'); end != std::string::npos;
                     end = run.err.find('\n', end + 1)) {
                    size_t start = run.err.rfind('\r', end);
                    if (start == std::string::npos || run.err.find('\n', start) != end)
                        continue;
                    const std::string last = run.err.substr(start + 1, end - start - 1);
                    EXPECT_NE(last.find("100%"), std::string::npos) << last;
                    if (columns == 200 && name == "system") {
                        EXPECT_NE(last.find(" system [##############################] 100%  "),
                                  std::string::npos)
                            << last;
                    }
                }
            }
        }
    }
}

// A terminal made narrower while the tool draws: the frames after it fit
// the new width. The tool waits for the image between the two.
TEST_F(ToolProgress, ATerminalMadeNarrowerIsHeardAtTheNextFrame)
{
    if (std::string why = vt::terminal_unavailable(); !why.empty())
        GTEST_SKIP() << "needs a pseudo-terminal: " << why;
    const std::string image = vt::pattern(4 * MiB, 52);
    // Sparse: its header tells the image's size, for a bar.
    const std::string sparse = sparse_of(image);
    const std::string target = put("target.img", vt::pattern(4 * MiB, 53));
    const std::string source = fifo("image.fifo");
    vt::WatchedTool tool({"--image", "system=" + target, "write", "system", source},
                         {.terminal = true, .columns = 200});
    {
        vt::UniqueFd input = vt::open_feed(source);
        ASSERT_TRUE(input);
        vt::feed(input, sparse.substr(0, sparse.size() / 2));
        ASSERT_TRUE(tool.shows("writing system [")) << "no bar was drawn";
        tool.resize(40);
        vt::feed(input, sparse.substr(sparse.size() / 2));
    }
    ToolRun run = tool.wait();
    EXPECT_EQ(run.status, 0) << describe(run);
    const std::vector<std::string> shown = frames(run.err);
    ASSERT_FALSE(shown.empty()) << run.err;
    for (const std::string &frame : shown)
        EXPECT_LT(frame.size(), 200u) << frame;
    EXPECT_LT(shown.back().size(), 40u) << shown.back();
    EXPECT_NE(shown.back().find("100%"), std::string::npos) << shown.back();
    EXPECT_TRUE(vt::read_file(target) == image);
}

// ---- interrupted ----

// A write stopped by a signal once some of its blocks are on the
// partition: the writers stop between two blocks, the first block (which
// comes last) is never written, and the line says how far the image came,
// as a failed write's does, with the exit status a shell gives the signal.
TEST_F(ToolProgress, AnInterruptedWriteSaysWhatThePartitionHoldsAndExitsAsTheSignalSays)
{
    const uint64_t size = 4 * MiB;
    const std::string old = vt::pattern(size, 54);
    const std::string image = vt::pattern(size, 55);
    // The image's first four blocks are given; then the signal, and the
    // stream ends as a producer's does when the same signal ends it.
    const uint64_t given = 4 * kBlock;
    enum Place { kImageFile, kFilePartition, kLoopPartition };
    struct Case {
        const char *what;
        int signal;
        const char *name;
        int status;
        Place place;
        bool terminal;
    } cases[] = {
        {"SIGINT, a loop device, on a terminal", SIGINT, "SIGINT", 130, kLoopPartition, true},
        {"SIGTERM, an image file", SIGTERM, "SIGTERM", 143, kImageFile, false},
        {"SIGHUP, a file listed as a partition", SIGHUP, "SIGHUP", 129, kFilePartition, false},
    };
    const std::string no_loop = sandbox.loop_unavailable();
    const std::string no_terminal = vt::terminal_unavailable();
    std::string left_out;
    const std::string source = fifo("image.fifo");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.place == kLoopPartition && !no_loop.empty()) ||
            (c.terminal && !no_terminal.empty())) {
            left_out += std::string(" ") + c.what + ";";
            continue;
        }
        // One sandbox for all: a name each, as a listing has.
        const std::string name = c.place == kFilePartition ? "vendor" : "system";
        std::string target;
        std::vector<std::string> args = {"write", name, source};
        if (c.place == kImageFile) {
            target = put("target.img", old);
            args.insert(args.begin(), {"--image", name + "=" + target});
        } else if (c.place == kFilePartition) {
            target = sandbox.add_file_partition("mmcblk0p7", name, size);
            vt::write_range(target, 0, old);
        } else {
            target = sandbox.add_loop_partition(name, size).node();
            vt::write_range(target, 0, old);
        }
        vt::WatchedTool tool(args, {.terminal = c.terminal, .columns = 80});
        {
            vt::UniqueFd input = vt::open_feed(source);
            ASSERT_TRUE(input);
            vt::feed(input, image.substr(0, given));
            if (!comes_to_hold(target, kBlock, image.substr(kBlock, given - kBlock))) {
                input.reset();
                FAIL() << "the blocks given were not written: " << describe(tool.wait());
            }
            ASSERT_EQ(kill(tool.pid(), c.signal), 0) << std::strerror(errno);
        }
        ToolRun run = tool.wait();
        EXPECT_EQ(run.status, c.status) << describe(run);
        EXPECT_EQ(last_line(run.err),
                  std::string("varnel: interrupted by ") + c.name + " (the write stopped: " + name +
                      " holds the image's bytes "
                      "524288 to " +
                      std::to_string(given) + ", its first I/O block as it was)")
            << describe(run);
        if (c.terminal)
            EXPECT_NE(run.err.find("\nvarnel: interrupted"), std::string::npos)
                << "the progress line was not ended: " << run.err;
        else
            EXPECT_EQ(run.err, last_line(run.err) + "\n");
        const std::string now = vt::read_range(target, 0, size);
        EXPECT_TRUE(now.substr(0, kBlock) == old.substr(0, kBlock)) << "the first block changed";
        EXPECT_TRUE(now.substr(kBlock, given - kBlock) == image.substr(kBlock, given - kBlock));
        EXPECT_TRUE(now.substr(given) == old.substr(given)) << "blocks never given were written";
    }
    if (!left_out.empty())
        GTEST_SKIP() << "left out:" << left_out << " " << no_loop << " " << no_terminal;
}

// The first number after `words` in `text`, or -1.
int64_t number_after(const std::string &text, const std::string &words)
{
    size_t at = text.find(words);
    if (at == std::string::npos)
        return -1;
    return std::strtoll(text.c_str() + at + words.size(), nullptr, 10);
}

// An erase stopped by a signal part way: the erase stops between two
// pieces (a discard, or a block of zeros written and read back), and the
// line says how far it came, with the exit status a shell gives the
// signal. The disk holds the second discard, or write, until the signal
// has come: the erase is then still going.
TEST_F(ToolProgress, AnInterruptedEraseSaysWhatThePartitionHoldsAndExitsAsTheSignalSays)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 64 * MiB;
    // A program standing in for mke2fs, which the format never comes to.
    vt::write_file("/sbin/mke2fs_static", "#!/bin/sh\ntouch /images/mke2fs-ran\n", 0755);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        vt::DiskRequest::Kind held;
        int signal;
        const char *name;
        uint64_t length;   // the bytes to erase
        std::string said;  // up to the number of bytes done
        std::string how;
        bool terminal;
    } cases[] = {
        {"erase, SIGTERM",
         {"erase", "system"},
         vt::DiskRequest::kDiscard,
         SIGTERM,
         "SIGTERM",
         size,
         "the erase stopped: system has its first ",
         "discarded",
         false},
        {"erase --blocks, SIGHUP",
         {"erase", "system", "--blocks", "96"},
         vt::DiskRequest::kDiscard,
         SIGHUP,
         "SIGHUP",
         96 * kBlock,
         "the erase stopped: system has its first ",
         "discarded",
         false},
        {"erase --zero, SIGINT on a terminal",
         {"erase", "system", "--zero"},
         vt::DiskRequest::kWrite,
         SIGINT,
         "SIGINT",
         size,
         "the erase stopped: system has its first ",
         "zero-filled and verified",
         true},
        {"format --erase, SIGTERM",
         {"format", "system", "--erase"},
         vt::DiskRequest::kDiscard,
         SIGTERM,
         "SIGTERM",
         size,
         "the format stopped while erasing first, before mke2fs: system has its first ",
         "discarded",
         false},
    };
    const std::string no_terminal = vt::terminal_unavailable();
    std::string left_out;
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", size);
    const std::string old = vt::pattern(size, 57);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.terminal && !no_terminal.empty()) {
            left_out += std::string(" ") + c.what + ";";
            continue;
        }
        disk.set_contents(0, old);
        disk.hold(c.held, 1);
        vt::WatchedTool tool(c.args, {.terminal = c.terminal, .columns = 80});
        // Let go before the tool is killed on the way out of a failed
        // test: one held inside a request cannot end.
        struct Release {
            vt::FaultDisk &disk;
            ~Release() { disk.release(); }
        } release{disk};
        ASSERT_TRUE(disk.holds_one()) << "the erase made no second request";
        // Pending once sent: the tool hears it as it comes out of the
        // request held.
        ASSERT_EQ(kill(tool.pid(), c.signal), 0) << std::strerror(errno);
        disk.release();
        ToolRun run = tool.wait();
        EXPECT_EQ(run.status, 128 + c.signal) << describe(run);
        const std::string line = last_line(run.err);
        const int64_t done = number_after(line, c.said);
        ASSERT_GT(done, 0) << describe(run);
        EXPECT_EQ(done % kBlock, 0u) << line;
        EXPECT_LT(static_cast<uint64_t>(done), c.length) << line;
        EXPECT_EQ(line, std::string("varnel: interrupted by ") + c.name + " (" + c.said +
                            std::to_string(done) + " bytes " + c.how + ", of the " +
                            std::to_string(c.length) + " to erase, and the rest as it was)")
            << describe(run);
        if (c.terminal)
            EXPECT_NE(run.err.find("\nvarnel: interrupted"), std::string::npos)
                << "the progress line was not ended: " << run.err;
        else
            EXPECT_EQ(run.err, line + "\n");
        const std::string now = disk.contents(0, size);
        EXPECT_TRUE(now.substr(0, done) == std::string(done, '\0')) << "not erased as said";
        EXPECT_TRUE(now.substr(done) == old.substr(done)) << "erased past what was said";
    }
    EXPECT_NE(access("/images/mke2fs-ran", F_OK), 0) << "mke2fs ran after the format stopped";
    if (!left_out.empty())
        GTEST_SKIP() << "left out:" << left_out << " " << no_terminal;
}

// A format stopped by a signal while mke2fs runs: the signal reaches mke2fs
// (sent on to it by the tool, where it went to the tool alone), the tool
// waits for it to end and says what the partition holds. A program stands
// in for mke2fs, one that waits to be stopped.
TEST_F(ToolProgress, AnInterruptedFormatStopsMke2fsAndSaysSo)
{
    const std::string node = sandbox.add_file_partition("mmcblk0p9", "cache", 4 * MiB);
    const std::string pid_file = "/images/mke2fs.pid";
    vt::write_file("/sbin/mke2fs_static",
                   "#!/bin/sh\necho $$ > " + pid_file + ".new\nmv " + pid_file + ".new " +
                       pid_file + "\nexec sleep 30\n",
                   0755);
    struct Case {
        const char *what;
        int signal;
        const char *name;
        bool to_mke2fs_too;  // as a terminal sends it to the whole foreground
    } cases[] = {
        {"SIGTERM to varnel alone", SIGTERM, "SIGTERM", false},
        {"SIGINT to both, as from a terminal", SIGINT, "SIGINT", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(pid_file.c_str());
        vt::WatchedTool tool({"format", "cache"});
        pid_t mke2fs = -1;
        for (int attempt = 0; attempt < 400 && mke2fs <= 0; attempt++) {
            if (access(pid_file.c_str(), F_OK) == 0)
                mke2fs = static_cast<pid_t>(std::atoi(vt::read_file(pid_file).c_str()));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_GT(mke2fs, 0) << "mke2fs never started: " << describe(tool.wait());
        // Whatever happens, no stand-in is left behind.
        struct Reap {
            pid_t pid;
            ~Reap()
            {
                if (pid > 0)
                    kill(pid, SIGKILL);
            }
        } reap{mke2fs};
        ASSERT_EQ(kill(tool.pid(), c.signal), 0) << std::strerror(errno);
        if (c.to_mke2fs_too)
            kill(mke2fs, c.signal);
        ToolRun run = tool.wait();
        EXPECT_EQ(run.status, 128 + c.signal) << describe(run);
        EXPECT_EQ(last_line(run.err),
                  std::string("varnel: interrupted by ") + c.name +
                      " (the format stopped: mke2fs was ended before it finished, so cache holds "
                      "what mke2fs had written of a new file system over what was there before)")
            << describe(run);
        EXPECT_NE(run.err.find("blk_format_ext2: mke2fs terminated with signal " +
                               std::to_string(c.signal) + "\n"),
                  std::string::npos)
            << describe(run);
        // Ended, and waited for by the tool before it ended itself.
        EXPECT_NE(kill(mke2fs, 0), 0) << "mke2fs is still there";
        reap.pid = -1;
    }
}

// A read into a pipe stopped by a signal: standard output has had whole
// blocks of the partition, and the line says how many bytes, as a failed
// read's does.
TEST_F(ToolProgress, AnInterruptedReadSaysHowMuchStandardOutputHad)
{
    const uint64_t size = 4 * MiB;
    const std::string bytes = vt::pattern(size, 56);
    const std::string target = put("target.img", bytes);
    vt::WatchedTool tool({"--image", "system=" + target, "read", "system", "-"});
    // The pipe holds less than a block: the tool waits with the next.
    const std::string first = tool.output(kBlock);
    ASSERT_EQ(kill(tool.pid(), SIGTERM), 0) << std::strerror(errno);
    ToolRun run = tool.wait();
    EXPECT_EQ(run.status, 143) << describe(run);
    const std::string out = first + run.out;
    EXPECT_EQ(out.size() % kBlock, 0u);
    EXPECT_LT(out.size(), size);
    EXPECT_TRUE(out == bytes.substr(0, out.size()));
    EXPECT_EQ(run.err, "varnel: interrupted by SIGTERM (standard output had the first " +
                           std::to_string(out.size()) + " bytes)\n");
}

}  // namespace
