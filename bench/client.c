/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The library in a program of its own, as a recovery tool uses it: every
 * measurement of the library is one of these, run beside dd, blkdiscard
 * and the floor, which are programs too. What a benchmark's own process
 * has been through (its heap, the processor it has warmed) is then no
 * advantage to anyone. Each prints what it measured.
 *
 *   varnel-client read NAME REQUEST      reads the partition whole in
 *                                        requests of REQUEST bytes: seconds
 *   varnel-client write NAME BYTES SEED  writes BYTES, verified, in 1 MiB
 *                                        requests of the pattern SEED:
 *                                        seconds
 *   varnel-client peak NAME BYTES        the same write (seed 0): the peak
 *                                        resident memory, KiB
 *   varnel-client erase NAME             erases the partition whole
 *   varnel-client message COUNT          sets the boot message COUNT times
 *                                        after one untimed call: seconds
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <varnel.h>

#include "common.h"

enum { CHUNK = 1048576 };

static blk_partition *find(const char *name)
{
    if (blk_scan_partitions() < 0)
        return NULL;
    blk_partition *partition = blk_find_partition_by_name(name);
    if (!partition)
        fprintf(stderr, "varnel-client: no partition %s\n", name);
    return partition;
}

static int failed(const char *what)
{
    perror(what);
    return 1;
}

static int read_whole(blk_partition *partition, int request)
{
    uint64_t size;
    blk_partition_info(partition, &size, NULL, NULL);
    /* Page-aligned, as dd's and the floor's are: on some processors the
     * kernel's copy into memory a few bytes past such a boundary runs at a
     * fraction of its speed, and that would be the caller's cost, not the
     * library's. */
    void *memory = NULL;
    if (posix_memalign(&memory, 4096, (size_t)request) != 0)
        return failed("varnel-client: posix_memalign");
    unsigned char *buffer = memory;
    memset(buffer, 0, (size_t)request);
    double start = bench_now();
    blk_handle *handle = blk_read_partition(partition);
    if (!handle)
        return failed("varnel-client: blk_read_partition");
    for (uint64_t done = 0; done < size;) {
        int n = size - done < (uint64_t)request ? (int)(size - done) : request;
        if (blk_read_data(handle, buffer, n) != n)
            return failed("varnel-client: blk_read_data");
        done += (uint64_t)n;
    }
    blk_read_close(handle);
    printf("%.9f\n", bench_now() - start);
    free(buffer);
    return 0;
}

/* Writes `bytes` and stores the seconds it took in `*seconds`. */
static int write_bytes(blk_partition *partition, uint64_t bytes, uint64_t seed, double *seconds)
{
    unsigned char *chunk = malloc(CHUNK);
    if (!chunk)
        return failed("varnel-client: malloc");
    bench_fill_pattern(chunk, CHUNK, seed);
    double start = bench_now();
    blk_handle *handle = blk_write_partition(partition);
    if (!handle)
        return failed("varnel-client: blk_write_partition");
    for (uint64_t done = 0; done < bytes; done += CHUNK) {
        unsigned n = bytes - done < CHUNK ? (unsigned)(bytes - done) : CHUNK;
        if (blk_write_data(handle, chunk, n) != (int)n) {
            perror("varnel-client: blk_write_data");
            blk_write_close(handle);
            return 1;
        }
    }
    if (blk_write_close(handle) != 0)
        return failed("varnel-client: blk_write_close");
    *seconds = bench_now() - start;
    free(chunk);
    return 0;
}

/* VmHWM: the most this process has had resident, which is what the kernel
 * had to find for it whatever it freed since. */
static long peak_kib(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), status))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(status);
    return kib;
}

static int peak(blk_partition *partition, uint64_t bytes)
{
    /* Every page mapped, now or later, is resident at once: the peak is then
     * what the program and the library take, and not which pages of it they
     * touched or which library pages the page cache happened to hold (which
     * alone moves it by a few hundred KiB from run to run). */
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        return failed("varnel-client: mlockall");
    double seconds;
    if (write_bytes(partition, bytes, 0, &seconds) != 0)
        return 1;
    printf("%ld\n", peak_kib());
    return 0;
}

static int messages(long count)
{
    unsigned char record[VARNEL_BOOT_MESSAGE_SIZE] = {0};
    strcpy((char *)record, "boot-recovery");
    if (set_bootloader_message(record) != 0)
        return failed("varnel-client: set_bootloader_message");
    double start = bench_now();
    for (long i = 0; i < count; i++)
        if (set_bootloader_message(record) != 0)
            return failed("varnel-client: set_bootloader_message");
    printf("%.9f\n", bench_now() - start);
    return 0;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    blk_partition *partition = NULL;
    if (strcmp(mode, "message") != 0 && argc > 2 && !(partition = find(argv[2])))
        return 1;
    if (argc == 4 && strcmp(mode, "read") == 0)
        return read_whole(partition, atoi(argv[3]));
    if (argc == 5 && strcmp(mode, "write") == 0) {
        double seconds;
        if (write_bytes(partition, strtoull(argv[3], NULL, 0), strtoull(argv[4], NULL, 0),
                        &seconds) != 0)
            return 1;
        printf("%.9f\n", seconds);
        return 0;
    }
    if (argc == 4 && strcmp(mode, "peak") == 0)
        return peak(partition, strtoull(argv[3], NULL, 0));
    if (argc == 3 && strcmp(mode, "erase") == 0)
        return devutils_erase_partition(partition) == 0 ? 0 : 1;
    if (argc == 3 && strcmp(mode, "message") == 0)
        return messages(strtol(argv[2], NULL, 0));
    fprintf(stderr,
            "usage: varnel-client read NAME REQUEST | write NAME BYTES SEED | peak NAME BYTES |"
            " erase NAME | message COUNT\n");
    return 2;
}
