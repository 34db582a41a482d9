#include "tool_support.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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
namespace {

std::string read_whole(int fd)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, chunk, sizeof(chunk), at)) > 0) {
        out.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

// A pseudo-terminal pair in raw mode: no line end becomes "\r\n".
bool open_terminal(UniqueFd *master, UniqueFd *slave)
{
    master->reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!*master || grantpt(master->get()) != 0 || unlockpt(master->get()) != 0)
        return false;
    slave->reset(open(ptsname(master->get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!*slave)
        return false;
    termios mode;
    if (tcgetattr(slave->get(), &mode) != 0)
        return false;
    cfmakeraw(&mode);
    return tcsetattr(slave->get(), TCSANOW, &mode) == 0;
}

// Takes what is waiting on the terminal's master side; false once the
// other side has closed and nothing is left.
bool drain(int master, std::string *into, int timeout_ms)
{
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return true;
    char chunk[4096];
    ssize_t n = read(master, chunk, sizeof(chunk));
    if (n <= 0)
        return false;
    into->append(chunk, static_cast<size_t>(n));
    return true;
}

// Runs `argv` (a program's path, then its arguments) in a child process.
ToolRun run_process(const std::vector<std::string> &argv, const ToolOptions &options)
{
    ToolRun run;
    UniqueFd out(memfd_create("run-out", MFD_CLOEXEC));
    UniqueFd err(memfd_create("run-err", MFD_CLOEXEC));
    UniqueFd master, slave;
    bool terminal = options.terminal_err || options.terminal_out;
    if (terminal && !open_terminal(&master, &slave)) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return run;
    }
    std::vector<char *> pointers;
    for (const std::string &a : argv)
        pointers.push_back(const_cast<char *>(a.c_str()));
    pointers.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(options.terminal_out ? slave.get() : out.get(), 1);
        dup2(options.terminal_err ? slave.get() : err.get(), 2);
        if (options.uid != static_cast<uid_t>(-1) && (setgid(options.uid) != 0 || setuid(options.uid) != 0))
            _exit(kCannotBecomeUser);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    slave.reset();
    std::string screen;
    int status = 0;
    while (waitpid(pid, &status, terminal ? WNOHANG : 0) == 0)
        drain(master.get(), &screen, 20);
    while (terminal && drain(master.get(), &screen, 200)) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = options.terminal_out ? screen : read_whole(out.get());
    run.err = options.terminal_err ? screen : read_whole(err.get());
    return run;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &options)
{
    std::vector<std::string> argv = {VT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

std::string terminal_unavailable()
{
    UniqueFd master, slave;
    if (!open_terminal(&master, &slave))
        return std::string("no pseudo-terminal: ") + std::strerror(errno);
    return "";
}

int run_program(const std::vector<std::string> &argv, std::string *output)
{
    ToolRun run = run_process(argv, {});
    if (output)
        *output = run.out + run.err;
    return run.status;
}

std::string pattern(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 11;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(1 + (x >> 24) % 254);
    }
    return s;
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
            if (fd && ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0 && info.lo_device == backing.st_dev &&
                info.lo_inode == backing.st_ino)
                found.push_back(static_cast<int>(minor));
        }
        if (found.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
}

bool mounted_at(const std::string &path)
{
    return read_file("/proc/self/mounts").find(" " + path + " ") != std::string::npos;
}

void make_ext3_image(const std::string &path, uint64_t size, const std::string &hello, unsigned root_mode)
{
    char dir[] = "/tmp/ext3-content-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    write_file(std::string(dir) + "/hello", hello);
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    std::string output;
    int status = run_program({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext3", "-d", dir, "-E", "root_owner=0:0", path},
                             &output);
    unlink((std::string(dir) + "/hello").c_str());
    rmdir(dir);
    ASSERT_EQ(status, 0) << output;
    // debugfs sets the root's mode without mounting anything.
    char command[64];
    std::snprintf(command, sizeof(command), "sif / mode 0%o", 040000 | root_mode);
    ASSERT_EQ(run_program({"/usr/sbin/debugfs", "-w", "-R", command, path}, &output), 0) << output;
}

}  // namespace vt
