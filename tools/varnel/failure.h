// SPDX-License-Identifier: Apache-2.0
// How the tool gives up: a failed operation (exit status 1, or another
// the failure carries) or a command line that makes no sense (exit status
// 2), each with the one line that says why.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "base/with_errno.h"

namespace varnel::tool {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The commands that compare (verify, bootmsg test, super check) exit as cmp
// does: 0 the same, 1 different, 2 for trouble (what they compare could not
// be had).
constexpr int kExitDifferent = 1;
constexpr int kExitTrouble = 2;
// A command stopped by a signal exits as a shell reports it: 128 + its
// number.
constexpr int exit_for_signal(int signal) { return 128 + signal; }

// Something the command names (a partition, an image, a file, a mount
// point) is not as the command needs it, or the library failed. `status`
// is the exit status it ends the tool with.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string &message, int status = kExitFailure)
        : std::runtime_error(message), status_(status)
    {
    }
    int status() const { return status_; }

private:
    int status_;
};

// Ends with `failure`'s own line followed by what it leaves, on the
// partition or in a file ("... (the write stopped: system holds ...)"), and
// with its exit status, which tells a signal's interruption from a failure.
[[noreturn]] inline void fail_leaving(const Failure &failure, const std::string &left)
{
    throw Failure(std::string(failure.what()) + " (" + left + ")", failure.status());
}

// The command line itself is wrong; `command` is the command it was for
// ("bootmsg set"), empty when none was recognised, for the usage text.
class UsageError : public std::runtime_error {
public:
    UsageError(std::string command, const std::string &message)
        : std::runtime_error(message), command_(std::move(command))
    {
    }
    const std::string &command() const { return command_; }

private:
    std::string command_;
};

}  // namespace varnel::tool
