// SPDX-License-Identifier: Apache-2.0
// The help and usage texts, made from the command table.
#pragma once

#include <string_view>

#include "cli/invocation.h"

namespace varnel::tool {

// The full help of a command, or of the tool for kNone, on standard output.
void print_help(CommandId id);
// The one usage line of a command (of the tool, for ""), and where to
// read more, after a usage error, on standard error.
void print_usage(std::string_view command_words);

}  // namespace varnel::tool
