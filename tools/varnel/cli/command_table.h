// SPDX-License-Identifier: Apache-2.0
// The commands as the command line knows them: their words, arguments,
// options and the texts of their help.
#pragma once

#include <string_view>
#include <vector>

#include "cli/invocation.h"

namespace varnel::tool {

struct Option {
    std::string_view name;   // without the leading "--"
    std::string_view value;  // the value's placeholder; empty for a flag
    std::string_view about;
    // May be given more than once: each value is kept, in order.
    bool repeatable = false;
};

struct Command {
    CommandId id;
    std::string_view words;      // "bootmsg set"
    std::string_view arguments;  // the positional arguments: "NAME DIR"
    std::string_view synopsis;   // the options, as the usage line shows them
    std::string_view summary;    // one line, for the tool's help
    std::vector<Option> options;
    std::string_view about;     // the rest of the command's help
    bool runs_program = false;  // takes "-- COMMAND [ARG]..."
};

// Every command, in the order the help shows them.
const std::vector<Command> &commands();
// The command of `id` (not kNone).
const Command &command_by_id(CommandId id);

// The options every command takes: in the tool's help, and shorter in each
// command's.
inline constexpr Option kImageOption = {"image", "NAME=FILE",
                                        "work on FILE as the partition NAME instead of the\n"
                                        "machine's partitions; repeat it for more. The command\n"
                                        "runs in a private mount namespace (in a user namespace\n"
                                        "when not root) whose /proc/partitions lists only the\n"
                                        "images. Erasing 512 KiB or more (by discard),\n"
                                        "formatting and mounting put the image on a loop\n"
                                        "device, which needs root. FILE must be a regular file\n"
                                        "of a whole number of 1 KiB blocks. An image written or\n"
                                        "mounted is locked while varnel uses it, one read is\n"
                                        "shared: another varnel that would write it while it\n"
                                        "is used, or read it while it is written, is refused\n"
                                        "(see --wait)."};
inline constexpr Option kImageOptionShort = {
    "image", "NAME=FILE",
    "work on image FILE as the partition NAME, repeatable\n"
    "(see 'varnel --help')"};
inline constexpr Option kDiskOption = {"disk", "FILE|DEVICE",
                                       "work on the partitions of a whole disk instead of\n"
                                       "the machine's: an image file holding a partition\n"
                                       "table (GPT or MBR), or a disk's block device; repeat\n"
                                       "it for more, with --image too. Each partition goes by\n"
                                       "the name its table gives it (an MBR partition, which\n"
                                       "has none, by p1, p2, ...); of two with one name the\n"
                                       "first is listed, and varnel says which it left out.\n"
                                       "Each partition of a file is a loop device of its own\n"
                                       "over its stretch of the file; a device's are the\n"
                                       "kernel's partitions of it, named by the kernel where\n"
                                       "it names them. Needs root. A disk written or mounted\n"
                                       "is locked as an image is."};
inline constexpr Option kDiskOptionShort = {"disk", "FILE|DEVICE",
                                            "work on the partitions of a whole disk, repeatable\n"
                                            "(see 'varnel --help')"};
inline constexpr Option kWaitOption = {"wait", "",
                                       "wait for another program (a varnel) that holds the\n"
                                       "image or disk a command needs, rather than be refused:\n"
                                       "a command that writes one owns it, one that reads it\n"
                                       "shares it with other readers"};
inline constexpr Option kHelpOption = {"help", "", "this help; after a command, the command's"};
inline constexpr Option kVersionOption = {"version", "", "the tool's version and the library's"};

}  // namespace varnel::tool
