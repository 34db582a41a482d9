/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The platform's logging entry point, as libvarnel calls it. On a device the
 * platform's own logging library provides it; on a host the stand-in beside
 * this header does, and a program may define its own to take the entries.
 */
#ifndef VARNEL_PLATFORM_ANDROID_LOG_H
#define VARNEL_PLATFORM_ANDROID_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Log buffers and priorities, by the platform's numbering. */
enum {
    VARNEL_LOG_BUF_SYSTEM = 3,
};
enum {
    VARNEL_LOG_VERBOSE = 2,
    VARNEL_LOG_DEBUG = 3,
    VARNEL_LOG_INFO = 4,
    VARNEL_LOG_WARN = 5,
    VARNEL_LOG_ERROR = 6,
    VARNEL_LOG_FATAL = 7,
};

/* Writes one formatted entry to log buffer `buffer_id` at `priority`, with
 * `tag` (may be NULL). Returns a non-negative value when the entry was taken. */
int __android_log_buf_print(int buffer_id, int priority, const char *tag, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
