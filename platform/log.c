/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Host stand-in for the platform's logging library: each entry goes to the
 * host's system log at the matching priority, whole, with the name of the
 * log buffer it was meant for.
 */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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

/* The platform's buffers, by their ids; the host has one log for all. */
static const char *const buffer_names[] = {"main",  "radio", "events",   "system",
                                           "crash", "stats", "security", "kernel"};

__attribute__((visibility("default"))) int
__android_log_buf_print(int buffer_id, int priority, const char *tag, const char *format, ...)
{
    /* An entry is as long as its text: a boot command alone can fill the
     * 1088 bytes of its record. */
    char *text = NULL;
    va_list args;
    va_start(args, format);
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n < 0)
        return n;
    /* syslog ends each entry itself; a trailing line end would show twice. */
    int len = n;
    while (len > 0 && text[len - 1] == '\n')
        len--;
    char unknown[32];
    const char *buffer = unknown;
    if (buffer_id >= 0 && buffer_id < (int)(sizeof(buffer_names) / sizeof(buffer_names[0])))
        buffer = buffer_names[buffer_id];
    else
        snprintf(unknown, sizeof(unknown), "buffer %d", buffer_id);
    syslog(syslog_priority(priority), "[%s] %s%s%.*s", buffer, tag ? tag : "", tag ? ": " : "", len,
           text);
    free(text);
    return 0;
}
