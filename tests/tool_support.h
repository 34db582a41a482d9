// SPDX-License-Identifier: Apache-2.0
// Running the varnel tool as a user does, from inside the test's sandbox:
// its own process, its output taken from files or from a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "ext3_image.h"
#include "pattern.h"
#include "program.h"

namespace vt {

using ToolRun = ProgramRun;
using ToolOptions = ProgramOptions;

// A run, for a failed expectation's message: its status and all it wrote.
std::string describe(const ToolRun &run);
// The lines of `text`, without their line ends.
std::vector<std::string> lines(const std::string &text);

// Runs the tool with `args`, as a user would.
ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &options = {});

// Runs the tool through the shell, its arguments followed by `redirections`
// as a user types them ("< in.bin", "> /dev/full"). What a redirection does
// not take is taken as run_tool takes it.
ToolRun run_tool_redirected(const std::vector<std::string> &args, const std::string &redirections);

// Runs the tool with the file at `input` on its standard input through a
// pipe: a stream, never a file it could seek in.
ToolRun run_tool_from_pipe(const std::vector<std::string> &args, const std::string &input);

// The tool running while the test goes on. Killed and reaped when it goes,
// if it has not been waited for: a failing test leaves no tool behind.
class ToolInBackground {
public:
    explicit ToolInBackground(const std::vector<std::string> &args);
    ToolInBackground(const ToolInBackground &) = delete;
    ToolInBackground &operator=(const ToolInBackground &) = delete;
    ~ToolInBackground();

    pid_t pid() const { return pid_; }
    // Waits for the tool to end, within a generous while (then it is
    // killed, and the test fails): its status and what it wrote.
    ToolRun wait();

private:
    pid_t pid_ = -1;
    varnel::UniqueFd out_;
    varnel::UniqueFd err_;
};

// The tool running while the test watches it: standard error on a
// pseudo-terminal (in raw mode, as run_tool has it) or in a file, standard
// output through a pipe the test reads as it goes. Killed and reaped when
// it goes, if it has not been waited for.
struct WatchOptions {
    bool terminal = false;
    // The terminal's width; 0 leaves it as a new pseudo-terminal is, with
    // no size said.
    unsigned short columns = 0;
};
class WatchedTool {
public:
    explicit WatchedTool(const std::vector<std::string> &args, const WatchOptions &options = {});
    WatchedTool(const WatchedTool &) = delete;
    WatchedTool &operator=(const WatchedTool &) = delete;
    ~WatchedTool();

    pid_t pid() const { return pid_; }
    // Whether standard error has shown `text`, waiting a generous while for
    // it; false once the tool has ended without.
    bool shows(const std::string &text);
    // The terminal's width becomes `columns`, and the tool hears of it as
    // a terminal's foreground does (SIGWINCH, to its main thread: the one
    // that reads the input).
    void resize(unsigned short columns);
    // The next `length` bytes of standard output, fewer where it ends,
    // waiting a generous while for them.
    std::string output(size_t length);
    // Waits for the tool to end, as ToolInBackground::wait() does: its
    // status, the rest of its standard output and all of standard error.
    ToolRun wait();

private:
    std::string screen();
    void read_terminal();

    pid_t pid_ = -1;
    varnel::UniqueFd out_;
    varnel::UniqueFd err_;
    varnel::UniqueFd master_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string screen_;
    bool screen_closed_ = false;
    std::thread reader_;
};

// Runs the tool with `args`, standard error on a pseudo-terminal `columns`
// wide.
ToolRun run_tool_on_terminal(const std::vector<std::string> &args, unsigned short columns);

// The writing end of the FIFO at `path`, once the tool has opened the
// other: a FIFO opened for writing without a reader would wait for one,
// and for ever if the tool failed first. Not open, and the test failed,
// where the tool does not open it within a generous while.
varnel::UniqueFd open_feed(const std::string &path);
// Gives the tool `bytes` through `fd`. A tool that has ended takes no
// more: the write fails (EPIPE) rather than end the test with SIGPIPE.
void feed(const varnel::UniqueFd &fd, const std::string &bytes);

// Whether a signal sent to the process `pid` (kill(2)) has been taken by
// one of its threads, which then runs the handler, within a generous
// while: what the process does after hearing it can then be told from
// what it did before.
bool signal_taken(pid_t pid);

// Whether the process `pid` has ended, within a generous while (reaping
// it if it is a child of the test's); a process that would not end is
// killed, so that none is left behind.
bool ends(pid_t pid);

// Whether the kernel lists a BSD lock on the file at `path`: a varnel that
// holds it has taken its lock.
bool locked(const std::string &path);

// The loop devices backed by `path`, once those on their way out have gone.
std::vector<int> loops_over(const std::string &path);

// A disk image of `size` zeros at `path` with a GPT table that sgdisk makes
// from `partitions` ("-n1:2048:+1M", "-c1:misc", ...): "" once made,
// otherwise what sgdisk said.
std::string make_gpt_disk(const std::string &path, uint64_t size,
                          const std::vector<std::string> &partitions);

// An entry of a /sys/class/block of the test's own (the sandbox's /sys),
// as the kernel lays it out, each partition's folder inside its disk's:
// the device `name` of the number `device` and `size` bytes; for a
// partition (`disk` not ""), its number there and its PARTNAME ("" for
// none).
void sys_block(const std::string &name, const std::string &disk, dev_t device, uint64_t size,
               int number, const std::string &partname);

}  // namespace vt
