/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Sets the boot command in "misc" when given one, then reads the record back
 * and prints its command. The library's log entries are shown on standard
 * error: a program may define the logging entry point itself, and the
 * library's calls then come here.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <varnel.h>

int __android_log_buf_print(int buffer_id, int priority, const char *tag, const char *format, ...)
{
    (void)buffer_id;
    (void)tag;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "log(%d): ", priority);
    int n = vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

int main(int argc, char **argv)
{
    unsigned char record[VARNEL_BOOT_MESSAGE_SIZE];
    if (argc > 2) {
        fprintf(stderr, "usage: %s [COMMAND]\n", argv[0]);
        return 2;
    }
    if (argc == 2) {
        if (strlen(argv[1]) >= sizeof(record)) {
            fprintf(stderr, "command too long\n");
            return 2;
        }
        /* Keep the rest of the record as it is: only the command changes. */
        if (get_bootloader_message(record) != 0)
            return 1;
        memset(record, 0, strnlen((char *)record, sizeof(record)));
        memcpy(record, argv[1], strlen(argv[1]) + 1);
        if (set_bootloader_message(record) != 0)
            return 1;
    }
    if (get_bootloader_message(record) != 0)
        return 1;
    printf("boot command: %.*s\n", (int)strnlen((char *)record, sizeof(record)), (char *)record);
    return 0;
}
