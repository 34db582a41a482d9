// SPDX-License-Identifier: Apache-2.0
// The program a mount serves (mount ... -- COMMAND [ARG]...), run as a
// shell runs one in the foreground.
#pragma once

#include <string>
#include <vector>

namespace varnel::tool {

// Runs `argv` and returns the exit status to pass on: its own, 128 + N for
// signal N, or 127 and 126 as a shell gives when it cannot be started.
// Throws Failure when no process can be made.
int run_program(const std::vector<std::string> &argv);

}  // namespace varnel::tool
