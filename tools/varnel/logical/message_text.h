// SPDX-License-Identifier: Apache-2.0
// How the metadata's messages write what they quote of it: names, which
// come from a device and must not drive the terminal that shows them, and
// fields in hexadecimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::tool::logical {

// "\"system_a\"", its bytes escaped where they would drive a terminal.
std::string quoted(std::string_view name);

// "0x1f"; at least `digits` digits ("0x0000001f" for 8).
std::string hex(uint32_t value, int digits = 0);

}  // namespace varnel::tool::logical
