// SPDX-License-Identifier: Apache-2.0
// Sizes as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::tool {

// "512 B", "512.0 KiB", "1.5 GiB".
std::string human_size(uint64_t bytes);

}  // namespace varnel::tool
