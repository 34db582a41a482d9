// SPDX-License-Identifier: Apache-2.0
// Running a program of the host's, or one the tests built, from inside the
// sandbox: a process of its own, its output taken from files or from a
// pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace vt {

struct ProgramRun {
    int status = -1;  // the exit status; 128 + N for a signal
    std::string out;
    std::string err;
};

struct ProgramOptions {
    // Standard error (or output) on a pseudo-terminal, in raw mode, so what
    // the program writes arrives as written.
    bool terminal_err = false;
    bool terminal_out = false;
    // Run as this user instead of the test's (-1: the test's).
    uid_t uid = static_cast<uid_t>(-1);
};

// The exit status when the program could not be started as options.uid.
constexpr int kCannotBecomeUser = 125;

// Runs `argv` (a program's path, then its arguments), with /dev/null as
// its standard input.
ProgramRun run_process(const std::vector<std::string> &argv, const ProgramOptions &options = {});

// `argv` as execv takes it: pointers into the strings, then a null one.
std::vector<char *> exec_arguments(const std::vector<std::string> &argv);

// Runs `argv`, returning its exit status and all it wrote.
int run_program(const std::vector<std::string> &argv, std::string *output = nullptr);

// A pseudo-terminal pair in raw mode, so that no line end becomes "\r\n",
// `columns` wide unless 0 (a terminal that tells no width); false with
// errno where one cannot be had.
bool open_terminal(varnel::UniqueFd *master, varnel::UniqueFd *slave, unsigned short columns = 0);

// "" when a pseudo-terminal can be had here, otherwise why not (in a user
// namespace the machine's /dev/pts/ptmx is not the namespace root's).
std::string terminal_unavailable();

}  // namespace vt
