// Running the varnel tool as a user does, from inside the test's sandbox:
// its own process, its output taken from files or from a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

struct ToolRun {
    int status = -1;  // the exit status; 128 + N for a signal
    std::string out;
    std::string err;
};

struct ToolOptions {
    // Standard error (or output) on a pseudo-terminal, in raw mode, so what
    // the tool writes arrives as written.
    bool terminal_err = false;
    bool terminal_out = false;
    // Run as this user instead of the test's (-1: the test's).
    uid_t uid = static_cast<uid_t>(-1);
};

// The exit status when the tool could not be started as options.uid.
constexpr int kCannotBecomeUser = 125;

ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &options = {});

// "" when a pseudo-terminal can be had here, otherwise why not (in a user
// namespace the machine's /dev/pts/ptmx is not the namespace root's).
std::string terminal_unavailable();

// Runs a program of the host's, returning its exit status and its output.
int run_program(const std::vector<std::string> &argv, std::string *output = nullptr);

// Bytes of a pattern in which no byte is zero or 0xFF, so that cleared and
// erased bytes stand out.
std::string pattern(size_t length, unsigned seed);

// The loop devices backed by `path`, once those on their way out have gone.
std::vector<int> loops_over(const std::string &path);

// Whether anything is mounted at `path` in the test's namespace.
bool mounted_at(const std::string &path);

// An ext3 file system of `size` bytes in a new file at `path`, made by
// e2fsprogs, holding the file "hello" with `hello`, its root of `root_mode`.
void make_ext3_image(const std::string &path, uint64_t size, const std::string &hello, unsigned root_mode = 0755);

}  // namespace vt
