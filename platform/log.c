/*
 * Host stand-in for the platform's logging library: each entry goes to the
 * host's system log at the matching priority.
 */
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include "android_log.h"

static int syslog_priority(int priority)
{
    if (priority <= VARNEL_LOG_DEBUG)
        return LOG_DEBUG;
    switch (priority) {
    case VARNEL_LOG_INFO:
        return LOG_INFO;
    case VARNEL_LOG_WARN:
        return LOG_WARNING;
    case VARNEL_LOG_ERROR:
        return LOG_ERR;
    default:
        return LOG_CRIT;
    }
}

__attribute__((visibility("default"))) int
__android_log_buf_print(int buffer_id, int priority, const char *tag, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0)
        return n;
    /* syslog ends each entry itself; a trailing line end would show twice. */
    size_t len = (size_t)n < sizeof(text) ? (size_t)n : sizeof(text) - 1;
    while (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';
    (void)buffer_id;
    syslog(syslog_priority(priority), "%s%s%.*s", tag ? tag : "", tag ? ": " : "", (int)len, text);
    return 0;
}
