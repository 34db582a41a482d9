// SPDX-License-Identifier: Apache-2.0
// A signal that stops the tool stops the program a call of the library's
// runs and waits for (formatting's mke2fs) too, as a shell passes a signal
// on to the program in its foreground: the call then returns, and the tool
// says what the program left. Otherwise the tool would wait for the
// program to its end; and a signal that ended the tool at once would leave
// the program writing the partition after the tool, its locks and its
// loop devices were gone.
#pragma once

#include <sys/types.h>

#include <thread>

#include "base/unique_fd.h"

namespace varnel::tool {

// While it lives, beside an Interruption: the first signal caught is sent
// on to each child of the thread that made it (the thread that then calls
// the library), as the kernel lists them (/proc/self/task/TID/children),
// children started after the signal came among them. On a kernel that
// lists no children the program runs to its end. A signal from the
// terminal has reached the program already, with the whole foreground; the
// second is nothing to it.
class SignalsToChildren {
public:
    // Throws Failure where it cannot watch (no descriptors, no thread).
    SignalsToChildren();
    ~SignalsToChildren();
    SignalsToChildren(const SignalsToChildren &) = delete;
    SignalsToChildren &operator=(const SignalsToChildren &) = delete;

private:
    void watch();

    pid_t parent_;
    UniqueFd woken_;
    UniqueFd wake_;
    UniqueFd stop_;
    std::thread watcher_;
};

}  // namespace varnel::tool
