// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>

namespace vt {

// Formats each log call into an entry appended to one list for the whole process, handed out by
// reference.
std::vector<LogEntry> &log_entries()
{
    static std::vector<LogEntry> entries;
    return entries;
}

}  // namespace vt

extern "C" int __android_log_buf_print(int buffer_id, int priority, const char *tag,
                                       const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring the length uses up args, so the formatting pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is the string's own terminator: "abc" has size 3 and takes 4.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    vt::log_entries().push_back({buffer_id, priority, tag != nullptr, tag ? tag : "", text});
    return 1;
}
