// SPDX-License-Identifier: Apache-2.0
// The text of a failure that carries errno, for the programs around the
// library (its tool, tests and benchmarks); the library itself formats its
// messages where they are printed.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace varnel {

// "what: <the system's text for errno>".
inline std::string with_errno(std::string_view what)
{
    std::string text(what);
    text += ": ";
    text += std::strerror(errno);
    return text;
}

}  // namespace varnel
