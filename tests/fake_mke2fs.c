/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Stands in for mke2fs in formatting tests: records its arguments, argv[0]
 * included, one per line, in $FAKE_MKE2FS_LOG, and what each descriptor it
 * was started with refers to, one per line, in $FAKE_MKE2FS_FDS; sleeps
 * $FAKE_MKE2FS_SLEEP_MS milliseconds; then exits with $FAKE_MKE2FS_EXIT or
 * dies of signal $FAKE_MKE2FS_SIGNAL.
 */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int record_descriptors(const char *path)
{
    /* Read before anything here opens a descriptor of its own. */
    char targets[64][PATH_MAX];
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return 100;
    struct dirent *entry;
    while ((entry = readdir(dir)) && count < 64) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir))
            continue;
        char link[300];
        snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
        ssize_t n = readlink(link, targets[count], sizeof(targets[count]) - 1);
        targets[count][n > 0 ? n : 0] = '\0';
        count++;
    }
    closedir(dir);
    FILE *f = fopen(path, "w");
    if (!f)
        return 100;
    for (int i = 0; i < count; i++)
        fprintf(f, "%s\n", targets[i]);
    fclose(f);
    return 0;
}

int main(int argc, char **argv)
{
    const char *fds = getenv("FAKE_MKE2FS_FDS");
    if (fds && record_descriptors(fds) != 0)
        return 100;
    const char *log = getenv("FAKE_MKE2FS_LOG");
    if (log) {
        FILE *f = fopen(log, "w");
        if (!f)
            return 100;
        for (int i = 0; i < argc; i++)
            fprintf(f, "%s\n", argv[i]);
        fclose(f);
    }
    const char *sleep_ms = getenv("FAKE_MKE2FS_SLEEP_MS");
    if (sleep_ms) {
        long ms = atol(sleep_ms);
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&t, &t) != 0) {
        }
    }
    const char *sig = getenv("FAKE_MKE2FS_SIGNAL");
    if (sig) {
        signal(atoi(sig), SIG_DFL);
        raise(atoi(sig));
    }
    const char *code = getenv("FAKE_MKE2FS_EXIT");
    return code ? atoi(code) : 0;
}
