// SPDX-License-Identifier: Apache-2.0
// Test data that no erase or clearing can be mistaken for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt {

// Bytes of a pattern in which no byte is zero or 0xFF, so that cleared and
// erased bytes stand out; `seed` makes one pattern differ from another.
inline std::string pattern(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 11;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(1 + (x >> 24) % 254);
    }
    return s;
}

}  // namespace vt
