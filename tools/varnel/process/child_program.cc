// SPDX-License-Identifier: Apache-2.0
#include "process/child_program.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/errno_guard.h"
#include "failure.h"

namespace varnel::tool {
namespace {

// What ends the program when it is sent to varnel.
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP};

// The program while it runs, for the handler; 0 before and after.
volatile sig_atomic_t running_child = 0;

// A signal the terminal sent (SI_KERNEL) went to the whole foreground group,
// the program with it: only what a process sent to varnel alone is passed
// on.
void pass_on(int signal, siginfo_t *info, void *)
{
    ErrnoGuard keep;
    if (info->si_code <= 0 && running_child > 0)
        kill(running_child, signal);
}

// While the program runs, varnel passes its signals on and waits for it to
// end, as a shell does for a program in the foreground; SIGQUIT from the
// terminal is the program's alone. The signals are held until the program's
// process id is known, and the program gets them as they were before.
class SignalsPassedOn {
public:
    SignalsPassedOn()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : kPassedOn)
            sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, &mask_);
        struct sigaction action = {};
        action.sa_sigaction = pass_on;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kPassedOn); i++)
            sigaction(kPassedOn[i], &action, &old_[i]);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGQUIT, &ignore, &old_quit_);
    }
    SignalsPassedOn(const SignalsPassedOn &) = delete;
    SignalsPassedOn &operator=(const SignalsPassedOn &) = delete;
    ~SignalsPassedOn()
    {
        ErrnoGuard keep;
        running_child = 0;
        restore();
    }

    // In varnel: from now on, signals reach `child`.
    void pass_to(pid_t child)
    {
        running_child = child;
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    // As they were before; in the program, just before it starts.
    void restore()
    {
        for (size_t i = 0; i < std::size(kPassedOn); i++)
            sigaction(kPassedOn[i], &old_[i], nullptr);
        sigaction(SIGQUIT, &old_quit_, nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }

private:
    sigset_t mask_;
    struct sigaction old_[std::size(kPassedOn)] = {};
    struct sigaction old_quit_ = {};
};

}  // namespace

int run_program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    SignalsPassedOn signals;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // Killed when varnel dies, however it dies, so that nothing goes on
        // using the mount that ends with it; varnel may have gone already.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(128 + SIGKILL);
        signals.restore();
        execvp(args[0], args.data());
        int error = errno;
        dprintf(STDERR_FILENO, "varnel: cannot run %s: %s\n", args[0], std::strerror(error));
        _exit(error == ENOENT ? 127 : 126);
    }
    if (child < 0)
        throw Failure(with_errno("cannot run " + argv[0]));
    signals.pass_to(child);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child)
        throw Failure(with_errno("cannot run " + argv[0]));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace varnel::tool
