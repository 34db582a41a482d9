// SPDX-License-Identifier: Apache-2.0
// A transfer that stops where a person (or a system going down) asks it
// to, between two blocks: SIGINT, SIGTERM and SIGHUP are caught while an
// Interruption lives, and the transfer asks at each block whether one
// came. It then stops as a failure does, saying what it leaves, and exits
// as a shell reports the signal.
#pragma once

#include "failure.h"

namespace varnel::tool {

// A transfer stopped by `signal`: "interrupted by SIGINT", with the exit
// status a shell gives a command the signal ended.
class Interrupted : public Failure {
public:
    explicit Interrupted(int signal);
};

// One at a time: what the signals did before is kept for the one there is.
class Interruption {
public:
    // Catches the signals, but any of them ignored (as nohup leaves
    // SIGHUP): the process was asked not to hear it.
    Interruption();
    // Puts back what the signals did before.
    ~Interruption();
    Interruption(const Interruption &) = delete;
    Interruption &operator=(const Interruption &) = delete;

    // The first signal that came while one lived, or 0: one atomic load,
    // cheap enough for every block, from any thread.
    static int signal();
    // Throws Interrupted once a signal came.
    static void check();
    // From now on each signal caught also writes a byte to `fd` (-1:
    // none), for a thread that waits for one in poll(2) rather than ask
    // at each block: the handler may write, and nothing more.
    static void wake(int fd);
};

}  // namespace varnel::tool
