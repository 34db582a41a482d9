// SPDX-License-Identifier: Apache-2.0
#include "fastboot/child_work.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/unique_fd.h"
#include "failure.h"

namespace varnel::tool::fastboot {
namespace {

// Forks a child to run a function, and gathers through three pipes its standard output, its
// standard error and the message of an exception it threw. The parent closes its write ends, then
// polls until the three pipes reach their end or poll fails, handing on error lines as they
// complete and sending SIGTERM when the watched connection hangs up or the callback throws. Only
// then does it wait for the child and work out the exit status. The child leaves by _exit, so it
// flushes its standard streams itself.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw Failure(with_errno("cannot make a pipe for a command's work"));
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(int fd, const std::string &text)
{
    const char *at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        // The rest of the message is dropped: the pipe is the only way to report, so there is
        // nowhere to tell of its failure.
        if (n <= 0)
            return;
        at += n;
        left -= static_cast<size_t>(n);
    }
}

[[noreturn]] void be_child(const std::function<int()> &work, Pipe &out, Pipe &err, Pipe &result,
                           const std::vector<int> &close_here)
{
    for (int fd : close_here)
        close(fd);
    // A child whose server is gone has no one to report to: a write stops
    // as it would at a signal.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // An ignored SIGPIPE would be inherited through fork; with the default, writing to a pipe no
    // one reads ends the child.
    signal(SIGPIPE, SIG_DFL);
    if (dup2(out.write.get(), STDOUT_FILENO) < 0 || dup2(err.write.get(), STDERR_FILENO) < 0)
        _exit(kExitFailure);
    // The standard descriptors now hold their own copies of the write ends. The read ends must go
    // too, or the child would itself keep its pipes from breaking when the server is gone.
    out = {};
    err = {};
    result.read.reset();
    int status;
    try {
        status = work();
    } catch (const Failure &failure) {
        write_all(result.write.get(), failure.what());
        status = failure.status();
    } catch (const std::exception &error) {
        write_all(result.write.get(), error.what());
        status = kExitFailure;
    }
    // Output that could not be written turns success into failure, but a status that already tells
    // of something else is kept.
    if (std::fflush(stdout) != 0 && status == 0)
        status = kExitFailure;
    std::fflush(stderr);
    // Past the work nothing of the server's is to run: no destructor of its
    // objects, no handler it registered.
    _exit(status);
}

}  // namespace

ChildOutcome run_in_child(const std::function<int()> &work,
                          const std::function<void(const std::string &)> &line, int watched,
                          const std::vector<int> &close)
{
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Pipe result = make_pipe();
    // Text still buffered at the fork would be copied into the child and come out a second time,
    // in its captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0)
        throw Failure(with_errno("cannot start a process for a command's work"));
    if (child == 0)
        be_child(work, out, err, result, close);
    // A write end left open here would keep the pipes from reaching their end, and the loop below
    // would not finish.
    out.write.reset();
    err.write.reset();
    result.write.reset();

    ChildOutcome outcome;
    bool &stopped = outcome.stopped;
    auto stop = [&] {
        if (!stopped)
            kill(child, SIGTERM);
        stopped = true;
    };
    std::string pending;
    pollfd fds[4] = {{out.read.get(), POLLIN, 0},
                     {err.read.get(), POLLIN, 0},
                     {result.read.get(), POLLIN, 0},
                     {watched, POLLRDHUP, 0}};
    std::string *into[3] = {&outcome.output, &pending, &outcome.failure};
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        // poll skips a negative descriptor. A connection that has hung up stays ready, so watching
        // it after the stop would make the loop spin.
        if (stopped || watched < 0)
            fds[3].fd = -1;
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            // With its pipes no longer read, a child that stopped at a
            // signal could block on writing what it left: it is killed.
            stopped = true;
            kill(child, SIGKILL);
            break;
        }
        if (fds[3].fd >= 0 && (fds[3].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            stop();
        for (int i = 0; i < 3; i++) {
            // Any event leads to a read, a hangup too, so what is left in the pipe is drained
            // before read returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            into[i]->append(buffer, static_cast<size_t>(n));
        }
        // "ab\ncd" hands on "ab" and keeps "cd" for the next read. After a stop, lines are still
        // taken off but no longer handed on.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (stopped)
                continue;
            try {
                line(text);
            } catch (const std::exception &) {
                stop();
            }
        }
    }
    // A last line without a newline is still owed to the callback.
    if (!pending.empty() && !stopped) {
        try {
            line(pending);
        } catch (const std::exception &) {
            stopped = true;
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGTERM, signal 15, gives 143; one that catches it and exits gives its own
    // status.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}  // namespace varnel::tool::fastboot
