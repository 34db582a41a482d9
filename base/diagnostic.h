// SPDX-License-Identifier: Apache-2.0
// Diagnostics, written as they happen.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "base/errno_guard.h"

namespace varnel {

// Prints one message on standard error, keeping errno: the caller's result
// still carries the cause after it has been described.
__attribute__((format(printf, 1, 2))) inline void diag(const char *format, ...)
{
    ErrnoGuard keep;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Prints one message on standard output and sends it out at once, keeping
// errno: mounting reports there, as it happens.
__attribute__((format(printf, 1, 2))) inline void say(const char *format, ...)
{
    ErrnoGuard keep;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

}  // namespace varnel
