// SPDX-License-Identifier: Apache-2.0
// What the command line asks for, once it has been read and checked.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnel::tool {

enum class CommandId {
    kNone,
    kPartitions,
    kBootmsg,  // the group: only for its help
    kBootmsgGet,
    kBootmsgSet,
    kBootmsgClear,
    kErase,
    kFormat,
    kMount,
};

// An image file given as a partition: --image NAME=FILE.
struct Image {
    std::string name;
    std::string path;
};

struct Invocation {
    CommandId command = CommandId::kNone;
    // --help: show the help of `command` (the tool's when kNone) and stop.
    bool help = false;
    // --version: show the tool's version and the library's, and stop.
    bool version = false;
    std::vector<Image> images;

    bool json = false;
    std::optional<std::string> raw_file;      // bootmsg get, bootmsg set
    std::optional<std::string> boot_command;  // bootmsg set --command
    std::string name;                         // erase, format, mount
    std::optional<int> blocks;                // erase --blocks
    bool erase_first = false;                 // format --erase
    std::string mount_point;
    bool read_only = false;
    std::string fs_type;           // mount --type; empty for the library's own
    std::vector<std::string> run;  // mount ... -- COMMAND [ARG]...
};

}  // namespace varnel::tool
