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
    // What the messages call it: its path, or "standard output".
    std::string name() const;
    // Replaces what the file holds with `bytes`. Throws Failure.
    void write(const std::string &bytes);

    // Output that comes in pieces, as a partition is read. begin() empties
    // a regular file and returns the descriptor to write (standard
    // output's for "-"); then append() and hole() add to it, in order, and
    // finish() keeps it. A command that fails in between leaves no part of
    // its output passing for the whole: a file it made is removed, one that
    // was there is emptied. Each throws Failure.
    int begin();
    void append(const void *bytes, size_t length);
    // `length` bytes that read as zeros and take no room: only where
    // takes_holes().
    void hole(uint64_t length);
    void finish();
    // Whether holes can be made: a regular file (standard output too, when
    // it is redirected to one) not opened for appending, where every write
    // would go to the end. Throws Failure.
    bool takes_holes() const;

private:
    void make(const std::string &path);
    int descriptor() const;

    std::string path_;
    UniqueFd fd_;
    // The folder and name of a file this made, to be removed when nothing
    // was written.
    UniqueFd made_in_;
    std::string made_as_;
    bool written_ = false;
    // Pieces: begun, and whether the last was a hole, which only the file's
    // size can make.
    bool begun_ = false;
    bool ends_in_hole_ = false;
};

}  // namespace varnel::tool
