// SPDX-License-Identifier: Apache-2.0
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace vt {

using varnel::UniqueFd;

namespace {

// Reads by explicit offset because the child writes through a descriptor that shares its file
// position with this one. After the child has written 10 bytes that position is 10, and a plain
// read would find nothing. An error ends the loop like the end of the file does.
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

// Takes what is waiting on the terminal's master side; false once the
// other side has closed and nothing is left.
bool drain(int master, std::string *into, int timeout_ms)
{
    pollfd p = {master, POLLIN, 0};
    // A timeout counts as "still open", so callers keep asking until a read fails.
    if (poll(&p, 1, timeout_ms) <= 0)
        return true;
    char chunk[4096];
    ssize_t n = read(master, chunk, sizeof(chunk));
    if (n <= 0)
        return false;
    into->append(chunk, static_cast<size_t>(n));
    return true;
}

}  // namespace

bool open_terminal(UniqueFd *master, UniqueFd *slave, unsigned short columns)
{
    master->reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The slave cannot be opened until the master has been granted and unlocked, so this order is
    // fixed.
    if (!*master || grantpt(master->get()) != 0 || unlockpt(master->get()) != 0)
        return false;
    slave->reset(open(ptsname(master->get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!*slave)
        return false;
    termios mode;
    if (tcgetattr(slave->get(), &mode) != 0)
        return false;
    cfmakeraw(&mode);
    if (tcsetattr(slave->get(), TCSANOW, &mode) != 0)
        return false;
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    return columns == 0 || ioctl(master->get(), TIOCSWINSZ, &size) == 0;
}

std::vector<char *> exec_arguments(const std::vector<std::string> &argv)
{
    std::vector<char *> pointers;
    // The pointers borrow from `argv`, which must stay alive and unchanged until the exec.
    for (const std::string &a : argv)
        pointers.push_back(const_cast<char *>(a.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

ProgramRun run_process(const std::vector<std::string> &argv, const ProgramOptions &options)
{
    ProgramRun run;
    // Files, unlike pipes, never fill up and block the child, so the parent can wait for the exit
    // first and read afterwards.
    UniqueFd out(memfd_create("run-out", MFD_CLOEXEC));
    UniqueFd err(memfd_create("run-err", MFD_CLOEXEC));
    UniqueFd master, slave;
    bool terminal = options.terminal_err || options.terminal_out;
    if (terminal && !open_terminal(&master, &slave)) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return run;
    }
    std::vector<char *> pointers = exec_arguments(argv);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // The copies dup2 makes lose close-on-exec, so 1 and 2 survive execv while the originals
        // close.
        dup2(options.terminal_out ? slave.get() : out.get(), 1);
        dup2(options.terminal_err ? slave.get() : err.get(), 2);
        // The group goes first, since a process that has given up root may no longer change it.
        // The uid serves as the group id too.
        if (options.uid != static_cast<uid_t>(-1) &&
            (setgid(options.uid) != 0 || setuid(options.uid) != 0))
            _exit(kCannotBecomeUser);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // While the parent holds a slave descriptor the master never reports a hangup, and the last
    // drain loop would not end.
    slave.reset();
    std::string screen;
    int status = 0;
    // With a terminal, the child could block on a full buffer, so waiting alternates with
    // draining. Without one, waitpid blocks and the body does not run.
    while (waitpid(pid, &status, terminal ? WNOHANG : 0) == 0)
        drain(master.get(), &screen, 20);
    while (terminal && drain(master.get(), &screen, 200)) {
    }
    // A child killed by signal 9 gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // With both streams on the terminal, `out` and `err` each hold the same mixed text.
    run.out = options.terminal_out ? screen : read_whole(out.get());
    run.err = options.terminal_err ? screen : read_whole(err.get());
    return run;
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
    ProgramRun run = run_process(argv);
    // Standard error follows standard output whole; the order in which the two were written is not
    // kept.
    if (output)
        *output = run.out + run.err;
    return run.status;
}

}  // namespace vt
