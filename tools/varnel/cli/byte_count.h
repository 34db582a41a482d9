// SPDX-License-Identifier: Apache-2.0
// Sizes as the command line takes them.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::tool {

// A count of bytes: digits, then K, M, G or T for that many KiB, MiB, GiB
// or TiB. `what` names it in the message ("--size", "SIZE"); 0 is taken
// only where `zero` allows it. Throws UsageError for `command`.
uint64_t byte_count(const std::string &text, const std::string &command,
                    const std::string &what = "--size", bool zero = false);

}  // namespace varnel::tool
