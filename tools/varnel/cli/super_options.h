// SPDX-License-Identifier: Apache-2.0
// The options and arguments of the super commands, checked as the command
// line is read: slots, sizes, the groups and partitions of fresh metadata.
#pragma once

#include <string>
#include <vector>

#include "cli/boot_options.h"
#include "cli/invocation.h"

namespace varnel::tool {

// Fills in `invocation->super` (its command set) from the options, the
// --group and --partition values of super init in order (`groups`,
// `partitions`), and the positional arguments. Does nothing for the other
// commands. Throws UsageError.
void interpret_super_options(const std::string &command, const OptionValue &option,
                             const std::vector<std::string> &groups,
                             const std::vector<std::string> &partitions,
                             const std::vector<std::string> &positionals, Invocation *invocation);

}  // namespace varnel::tool
