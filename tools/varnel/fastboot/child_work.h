// SPDX-License-Identifier: Apache-2.0
// A command's work done in a child process of its own, as a run of the
// tool would do it: the private root it enters, the locks it takes, the
// threads it starts and any memory it leaves go with the child, and the
// server stays as it was for the next command, whatever the work did.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varnel::tool::fastboot {

struct ChildOutcome {
    int status = 0;       // the work's exit status; 128 + the signal that ended it
    std::string failure;  // the message of the Failure it threw, where it threw one
    std::string output;   // what it wrote on standard output, whole
    // It was sent SIGTERM: the connection watched hung up, or `line` threw.
    bool stopped = false;
};

// Runs `work` in a child process: each line it writes on standard error
// goes to `line` as it comes (without its newline), its standard output is
// kept whole, and a Failure it throws is its status and message. A hangup
// of the connection `watched` while it works sends it SIGTERM, which stops
// a write between two blocks; so does `line` throwing (the client gone),
// whose exception goes no further. The descriptors in `close` are the
// server's alone and are closed in the child. Throws Failure where no child
// can be made.
ChildOutcome run_in_child(const std::function<int()> &work,
                          const std::function<void(const std::string &)> &line, int watched,
                          const std::vector<int> &close);

}  // namespace varnel::tool::fastboot
