/*
 * Stands in for mke2fs in formatting tests: records its arguments, argv[0]
 * included, one per line, in $FAKE_MKE2FS_LOG, then exits with
 * $FAKE_MKE2FS_EXIT or dies of signal $FAKE_MKE2FS_SIGNAL.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const char *log = getenv("FAKE_MKE2FS_LOG");
    if (log) {
        FILE *f = fopen(log, "w");
        if (!f)
            return 100;
        for (int i = 0; i < argc; i++)
            fprintf(f, "%s\n", argv[i]);
        fclose(f);
    }
    const char *sig = getenv("FAKE_MKE2FS_SIGNAL");
    if (sig) {
        signal(atoi(sig), SIG_DFL);
        raise(atoi(sig));
    }
    const char *code = getenv("FAKE_MKE2FS_EXIT");
    return code ? atoi(code) : 0;
}
