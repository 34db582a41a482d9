// SPDX-License-Identifier: Apache-2.0
// The options of the boot message's commands and of the slots', checked
// against the layout's fields before anything is read or written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/invocation.h"

namespace varnel::tool {

// An option's value as given, or nullopt when it was not.
using OptionValue = std::function<std::optional<std::string>(std::string_view name)>;

// Fills in `invocation` (its command set) from the options and from the
// positional arguments; `recovery_args` are the --recovery-arg values in
// order. Throws UsageError.
void interpret_boot_options(const std::string &command, const OptionValue &option,
                            const std::vector<std::string> &recovery_args,
                            const std::vector<std::string> &positionals, Invocation *invocation);

}  // namespace varnel::tool
