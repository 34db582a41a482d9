// SPDX-License-Identifier: Apache-2.0
// Files the commands write beside the partitions. Each is opened before any
// private root is entered, where the machine's paths are no longer seen,
// and written once there is something to put in it.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace varnel::tool {

// "-" for standard output, as other tools take it.
constexpr char kStandardStream[] = "-";

// A file opened as a shell's redirection opens it (through links, made
// when it is not there), but not yet truncated: a command that fails
// before write() leaves a file that was there as it was, and removes one
// it made.
class OutputFile {
public:
    // Throws Failure when the file cannot be opened or made for writing.
    explicit OutputFile(const std::string &path);
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    bool is_standard_output() const { return path_ == kStandardStream; }
    // Replaces what the file holds with `bytes`. Throws Failure.
    void write(const std::string &bytes);

private:
    void make(const std::string &path);

    std::string path_;
    UniqueFd fd_;
    // The folder and name of a file this made, to be removed when nothing
    // was written.
    UniqueFd made_in_;
    std::string made_as_;
    bool written_ = false;
};

}  // namespace varnel::tool
