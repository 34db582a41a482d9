// SPDX-License-Identifier: Apache-2.0
#include "process/signals_to_children.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "devices/proc_file.h"
#include "failure.h"
#include "transfer/interruption.h"

namespace varnel::tool {
namespace {

// Once a signal came, how often to look again for a program still to be
// started: the library may be about to fork it.
constexpr int kLookAgainMs = 100;

// The children of thread `parent` of this process, as the kernel lists
// them; none where it lists none.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    const std::string path = "/proc/self/task/" + std::to_string(parent) + "/children";
    const std::string text = read_proc_file(path.c_str()).value_or("");
    const char *at = text.c_str();
    for (char *end;; at = end) {
        long pid = std::strtol(at, &end, 10);
        if (end == at)
            break;
        if (pid > 0)
            children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

// Sends `signal` to `child`, if it is still `parent`'s child: a process id
// listed may have been waited for and given to another process since.
void send(pid_t parent, pid_t child, int signal)
{
    // Held, the process is the one it names for good; listed after, it is
    // still the child, not waited for.
    UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    if (!process) {
        // A kernel older than process descriptors (5.3): as a shell does.
        if (errno == ENOSYS)
            kill(child, signal);
        return;
    }
    const std::vector<pid_t> now = children_of(parent);
    if (std::find(now.begin(), now.end(), child) != now.end())
        syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
}

}  // namespace

SignalsToChildren::SignalsToChildren() : parent_(gettid())
{
    int ends[2];
    // The handler's write never waits: one byte waiting is enough.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Failure(with_errno("cannot watch for signals to pass on"));
    woken_.reset(ends[0]);
    wake_.reset(ends[1]);
    stop_.reset(eventfd(0, EFD_CLOEXEC));
    if (!stop_)
        throw Failure(with_errno("cannot watch for signals to pass on"));
    // Before the watcher first looks: a signal from then on wakes it.
    Interruption::wake(wake_.get());
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error &error) {
        Interruption::wake(-1);
        throw Failure(std::string("cannot watch for signals to pass on: ") + error.what());
    }
}

SignalsToChildren::~SignalsToChildren()
{
    Interruption::wake(-1);
    uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof(one));
    watcher_.join();
}

void SignalsToChildren::watch()
{
    std::vector<pid_t> told;
    for (;;) {
        if (int signal = Interruption::signal()) {
            for (pid_t child : children_of(parent_)) {
                if (std::find(told.begin(), told.end(), child) != told.end())
                    continue;
                send(parent_, child, signal);
                told.push_back(child);
            }
        }
        pollfd waits[2] = {{woken_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        int ready = poll(waits, 2, Interruption::signal() ? kLookAgainMs : -1);
        if (ready < 0 && errno != EINTR)
            return;
        if (waits[1].revents)
            return;
        if (waits[0].revents) {
            char drained[64];
            while (read(woken_.get(), drained, sizeof(drained)) > 0) {
            }
        }
    }
}

}  // namespace varnel::tool
