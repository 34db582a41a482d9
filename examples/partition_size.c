/* SPDX-License-Identifier: Apache-2.0 */
/* Prints the size of a partition, found by its name. */
#include <inttypes.h>
#include <stdio.h>

#include <varnel.h>

/* Exit status 2 means wrong usage; 1 means the scan failed or the name was not found. */
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    /* The scan has to come first, as the lookup by name relies on its results. */
    if (blk_scan_partitions() < 0) {
        perror("blk_scan_partitions");
        return 1;
    }
    blk_partition *partition = blk_find_partition_by_name(argv[1]);
    if (!partition) {
        fprintf(stderr, "%s: no such partition\n", argv[1]);
        return 1;
    }
    uint64_t size;
    uint32_t io_size;
    blk_partition_info(partition, &size, &io_size, NULL);
    /* The PRI macros give the right conversion for each fixed-width type, whichever basic type the
       platform builds it on. */
    printf("%s: %" PRIu64 " bytes, I/O block %" PRIu32 " bytes\n", argv[1], size, io_size);
    return 0;
}
