// SPDX-License-Identifier: Apache-2.0
// The lines the library writes on standard error as it scans the
// partitions. It warns of each partition whose size is not a whole number
// of I/O blocks at each scan, whichever partition the command works on, and
// writes them itself, past the log: the tool holds what a scan writes, and
// shows of those warnings only the one of the partition it works on, once,
// with what it means for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace varnel::tool {

// Runs `scan`, which calls the library, holding what it writes on standard
// error; then writes what was held, in its order, but for the size
// warnings, which are returned by the name of their partition (the first
// of each name). errno is as `scan` left it.
std::map<std::string, std::string> hold_size_warnings(const std::function<void()> &scan);

// Shows `warning`, the library's warning of the size of the partition
// `name`, and the tool's line on what it means for that partition of `size`
// bytes in I/O blocks of `io_block` bytes: once in a run of the tool, for
// the library warns at every scan. `each_scan`: the library's line at
// every call, the tool's once, for the scans the library makes inside one
// operation of its own (the boot message's), which each say it.
void show_size_warning(const std::string &warning, const std::string &name, uint64_t size,
                       uint32_t io_block, bool each_scan = false);

}  // namespace varnel::tool
