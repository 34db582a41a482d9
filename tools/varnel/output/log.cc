// SPDX-License-Identifier: Apache-2.0
// The library's log entries, on standard error. The library calls the
// platform's logging entry point; defined in the program, it is found before
// the logging library's own.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errno_guard.h"
#include "output/terminal_text.h"
#include "platform/android_log.h"

namespace {

char priority_letter(int priority)
{
    switch (priority) {
    case VARNEL_LOG_VERBOSE:
        return 'V';
    case VARNEL_LOG_DEBUG:
        return 'D';
    case VARNEL_LOG_INFO:
        return 'I';
    case VARNEL_LOG_WARN:
        return 'W';
    case VARNEL_LOG_ERROR:
        return 'E';
    case VARNEL_LOG_FATAL:
        return 'F';
    default:
        return '?';
    }
}

}  // namespace

extern "C" int __android_log_buf_print(int buffer_id, int priority, const char *tag,
                                       const char *format, ...)
{
    (void)buffer_id;
    // The library logs a failure and then returns, its caller reading errno.
    varnel::ErrnoGuard keep;
    va_list args;
    va_start(args, format);
    char *formatted = nullptr;
    int n = vasprintf(&formatted, format, args);
    va_end(args);
    if (n < 0)
        return n;
    std::string text(formatted, static_cast<size_t>(n));
    std::free(formatted);

    // An entry can span lines (a message, then its cause): each line is
    // marked, so that none passes for the library's own output. On a
    // terminal each is escaped whole: a device's text (the record's command)
    // may lie within it, where nothing tells it from the library's own,
    // which holds no control bytes.
    std::string prefix = std::string("log ") + priority_letter(priority) +
                         (tag ? std::string("/") + tag : "") + ": ";
    std::string shown;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        shown += prefix;
        shown += varnel::tool::for_stream(line, stderr);
        shown += '\n';
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (text.empty())
        shown = prefix + "\n";
    std::fputs(shown.c_str(), stderr);
    return n;
}
