// SPDX-License-Identifier: Apache-2.0
// Sizes as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::tool {

// "512 B", "512.0 KiB", "1.5 GiB".
std::string human_size(uint64_t bytes);
// Both ways, for messages that tell where something happened: "512
// bytes", "1.5 MiB (1572864 bytes)".
std::string exact_size(uint64_t bytes);

}  // namespace varnel::tool
