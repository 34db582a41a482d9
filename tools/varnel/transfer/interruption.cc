// SPDX-License-Identifier: Apache-2.0
#include "transfer/interruption.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>

#include "base/errno_guard.h"

namespace varnel::tool {
namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

// Read by every writer's thread, set by the handler on whichever thread
// the kernel picks: an atomic, lock-free, so that the handler may set it.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Where the handler writes a byte, or -1.
std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void note(int signal)
{
    int none = 0;
    caught_signal.compare_exchange_strong(none, signal);
    if (int fd = wake_fd.load(); fd >= 0) {
        ErrnoGuard keep;
        (void)!write(fd, "", 1);
    }
}

const char *signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    }
    return "a signal";
}

struct Saved {
    struct sigaction action;
    bool installed = false;
};
Saved saved[std::size(kCaught)];

}  // namespace

Interrupted::Interrupted(int signal)
    : Failure(std::string("interrupted by ") + signal_name(signal), exit_for_signal(signal))
{
}

Interruption::Interruption()
{
    ErrnoGuard keep;
    caught_signal = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the first signal stops the transfer at its next block,
    // a second of the same kind ends the process as it always has, for a
    // person who will not wait. SA_RESTART: a read of the image or a write
    // to the terminal goes on, as with no handler; the transfer sees the
    // signal at its next block.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (size_t i = 0; i < std::size(kCaught); i++) {
        if (sigaction(kCaught[i], nullptr, &saved[i].action) != 0 ||
            saved[i].action.sa_handler == SIG_IGN)
            continue;
        saved[i].installed = sigaction(kCaught[i], &action, nullptr) == 0;
    }
}

Interruption::~Interruption()
{
    ErrnoGuard keep;
    for (size_t i = 0; i < std::size(kCaught); i++) {
        if (saved[i].installed)
            sigaction(kCaught[i], &saved[i].action, nullptr);
        saved[i].installed = false;
    }
}

int Interruption::signal() { return caught_signal.load(std::memory_order_relaxed); }

void Interruption::wake(int fd) { wake_fd = fd; }

void Interruption::check()
{
    if (int caught = signal())
        throw Interrupted(caught);
}

}  // namespace varnel::tool
