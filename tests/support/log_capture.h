// SPDX-License-Identifier: Apache-2.0
// The tests' own logging entry point: it takes the library's log entries,
// in place of the platform's logging library.
#pragma once

#include <string>
#include <vector>

namespace vt {

struct LogEntry {
    int buffer;
    int priority;
    bool has_tag;
    std::string tag;
    std::string text;
};

std::vector<LogEntry> &log_entries();

}  // namespace vt
