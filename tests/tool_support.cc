// SPDX-License-Identifier: Apache-2.0
#include "tool_support.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "sandbox.h"

#ifndef VT_TOOL
#error "VT_TOOL must name the tool's binary"
#endif

namespace vt {

std::string describe(const ToolRun &run)
{
    return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" +
           run.err;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &options)
{
    std::vector<std::string> argv = {VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

ToolRun run_tool_redirected(const std::vector<std::string> &args, const std::string &redirections)
{
    // The shell's $0 is the tool and "$@" its arguments, so that no
    // argument is quoted by hand.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections,
                                     VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

namespace {

std::string read_memfd(int fd)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof(chunk), at)) > 0; at += n)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

}  // namespace

ToolInBackground::ToolInBackground(const std::vector<std::string> &args)
    : out_(memfd_create("tool-out", MFD_CLOEXEC)), err_(memfd_create("tool-err", MFD_CLOEXEC))
{
    std::vector<std::string> argv = {VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers = exec_arguments(argv);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out_.get(), 1);
        dup2(err_.get(), 2);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
}

ToolInBackground::~ToolInBackground()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

ToolRun ToolInBackground::wait()
{
    ToolRun run;
    int status = 0;
    pid_t reaped = 0;
    for (int attempt = 0; attempt < 400 && reaped == 0; attempt++) {
        reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (reaped == 0) {
        ADD_FAILURE() << "the tool did not end: killed";
        kill(pid_, SIGKILL);
        reaped = waitpid(pid_, &status, 0);
    }
    if (reaped == pid_)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    run.out = read_memfd(out_.get());
    run.err = read_memfd(err_.get());
    return run;
}

bool ends(pid_t pid)
{
    for (int attempt = 0; attempt < 400; attempt++) {
        pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || (reaped < 0 && kill(pid, 0) != 0 && errno == ESRCH))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

ToolRun run_tool_from_pipe(const std::vector<std::string> &args, const std::string &input)
{
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "input=$1; shift; cat \"$input\" | \"$0\" \"$@\"", VT_TOOL, input};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

std::vector<int> loops_over(const std::string &path)
{
    struct stat backing;
    if (stat(path.c_str(), &backing) != 0)
        return {};
    std::vector<int> found;
    // A device whose last user has just gone may detach a moment later.
    for (int attempt = 0; attempt < 40; attempt++) {
        found.clear();
        std::ifstream stats("/proc/diskstats");
        std::string line;
        while (std::getline(stats, line)) {
            std::istringstream fields(line);
            unsigned major, minor;
            if (!(fields >> major >> minor) || major != 7)
                continue;
            std::string probe = "/tmp/.loop-probe";
            unlink(probe.c_str());
            if (mknod(probe.c_str(), S_IFBLK | 0600, makedev(7, minor)) != 0)
                continue;
            UniqueFd fd(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
            unlink(probe.c_str());
            loop_info64 info = {};
            if (fd && ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0 &&
                info.lo_device == backing.st_dev && info.lo_inode == backing.st_ino)
                found.push_back(static_cast<int>(minor));
        }
        if (found.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
}

}  // namespace vt
