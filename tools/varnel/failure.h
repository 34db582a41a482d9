// SPDX-License-Identifier: Apache-2.0
// How the tool gives up: a failed operation (exit status 1) or a command
// line that makes no sense (exit status 2), each with the one line that
// says why.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "base/with_errno.h"

namespace varnel::tool {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Something the command names (a partition, an image, a file, a mount
// point) is not as the command needs it, or the library failed.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string &message) : std::runtime_error(message) {}
};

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
