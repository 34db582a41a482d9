// The commands as the command line knows them: their words, arguments and
// options, and the help and usage texts made from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "invocation.h"

namespace varnel::tool {

struct OptionSpec {
    std::string_view name;   // without the leading "--"
    std::string_view value;  // the value's placeholder; empty for a flag
    std::string_view about;
};

struct CommandSpec {
    CommandId id;
    std::string_view words;      // "bootmsg set"
    std::string_view arguments;  // the positional arguments: "NAME DIR"
    std::string_view synopsis;   // the options, as the usage line shows them
    std::string_view summary;    // one line, for the tool's help
    std::vector<OptionSpec> options;
    std::string_view about;     // the rest of the command's help
    bool runs_program = false;  // takes "-- COMMAND [ARG]..."
};

const std::vector<CommandSpec> &command_specs();
// The description of a command (not kNone).
const CommandSpec &spec_of(CommandId id);

// The full help of a command, or of the tool for kNone, on standard output.
void print_help(CommandId id);
// The short usage after a usage error, on standard error.
void print_usage(std::string_view command_words);

}  // namespace varnel::tool
