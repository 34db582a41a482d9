// SPDX-License-Identifier: Apache-2.0
// The kernel's small text files under /proc, read whole, and the way it
// writes paths in them.
#pragma once

#include <optional>
#include <string>

namespace varnel::tool {

// The whole of a file under /proc (read until its end, as the kernel makes
// such a file as it is read), or nullopt with errno.
std::optional<std::string> read_proc_file(const char *path);

// A path as the kernel writes it in /proc/self/mountinfo and /proc/swaps,
// where a space, a tab, a line end and a backslash are a backslash and three
// octal digits (\040), made the path it names again.
std::string unescaped_proc_path(const std::string &field);

}  // namespace varnel::tool
