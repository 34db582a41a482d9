// SPDX-License-Identifier: Apache-2.0
// The SOURCEs of write and verify, as their messages name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/partition_table.h"

namespace varnel::tool {

// "system.simg", "standard input", "a.simg, b.simg".
std::string sources_name(const std::vector<std::string> &paths);

// Throws Failure when an image of `size` bytes, where its size is known,
// does not fit on the partition `name` of `holds` bytes; `consequence` ends
// the message.
void require_fit(const std::string &source_name, std::optional<uint64_t> size,
                 const std::string &name, uint64_t holds, const std::string &consequence);

}  // namespace varnel::tool
