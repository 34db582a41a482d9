/*
 * libvarnel: the boot message record in "misc", and partition utilities for
 * Android boot-time and recovery tools.
 *
 * Conventions
 *  - Operations that create something return a pointer, or NULL on failure;
 *    the others return 0 or a count on success and -1 on failure (a 64-bit
 *    -1 for those returning positions). errno tells the cause.
 *  - Failures are described as they happen: the partition operations on
 *    standard error, mounting on standard output, the boot message
 *    operations in the system log buffer.
 *  - Every partition operation comes twice: blk_ is the block-device
 *    implementation, devutils_ the front that forwards to it.
 *  - Nothing here is thread-safe: use the library from one thread at a time.
 */
#ifndef VARNEL_H
#define VARNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VARNEL_API __attribute__((visibility("default")))
#else
#define VARNEL_API
#endif

/* One partition as the kernel lists it. Owned by the library for the life of
 * the process: a record pointer stays valid for ever, while every scan
 * replaces the records' contents. */
typedef struct blk_partition blk_partition;

/* ---- Partition table ---------------------------------------------------- */

/* Rebuilds the table from /proc/partitions (at most 32 partitions, from the
 * first 4095 bytes of the listing). Returns the number of partitions found;
 * 0 when the listing cannot be read; -1 with errno ENOMEM when the table
 * cannot be allocated. */
VARNEL_API int blk_scan_partitions(void);
VARNEL_API int devutils_scan_partitions(void);

/* Returns the partition whose name is exactly `name` (case matters), or NULL
 * when there is none or nothing has been scanned. Does not scan. */
VARNEL_API blk_partition *blk_find_partition_by_name(const char *name);
VARNEL_API blk_partition *devutils_find_partition_by_name(const char *name);

/* Stores the partition's size in bytes, its I/O block size in bytes and the
 * page size (2048) through whichever of the three pointers is not NULL.
 * Returns 0; -1 with errno EINVAL when `partition` is NULL. */
VARNEL_API int blk_partition_info(blk_partition *partition, uint64_t *size_out,
                                  uint32_t *io_size_out, uint32_t *page_size_out);
VARNEL_API int devutils_partition_info(blk_partition *partition, uint64_t *size_out,
                                       uint32_t *io_size_out, uint32_t *page_size_out);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_H */
