/* SPDX-License-Identifier: Apache-2.0 */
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
 *    implementation, devutils_ the front that forwards to it. The one
 *    exception is blk_skip_blocks, an addition of this library, which has
 *    no devutils_ twin.
 *  - The partition table is not guarded: a scan (the boot message operations
 *    scan too) must not run while any other call does. Handles share nothing
 *    but their partition record: while no scan runs, different handles may
 *    be used from different threads at once, each by one thread at a time.
 */
#ifndef VARNEL_H
#define VARNEL_H

#include <stdint.h>

#include "varnel_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VARNEL_API __attribute__((visibility("default")))
#else
#define VARNEL_API
#endif

/* An open partition: read handles read it, write handles write and erase it,
 * as one stream of whole I/O blocks from its first byte, which
 * blk_skip_blocks steps forward over. Owned by the caller from open to
 * close. */
typedef struct blk_handle blk_handle;

/* Told the device position reached, during an erase. `cookie` is the
 * caller's, passed through unchanged. */
typedef void (*blk_progress_fn)(int64_t position, void *cookie);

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
 * The size is every byte a handle on the partition reads and writes: the
 * listing's 1 KiB blocks, or, where the listing rounded the partition down
 * to whole KiB (one of an odd number of 512-byte sectors), its device's
 * size, for which the device node is opened for reading; the I/O block is
 * 512 KiB, or that whole size when it is smaller. Returns 0; -1 with errno
 * EINVAL when `partition` is NULL. */
VARNEL_API int blk_partition_info(blk_partition *partition, uint64_t *size_out,
                                  uint32_t *io_size_out, uint32_t *page_size_out);
VARNEL_API int devutils_partition_info(blk_partition *partition, uint64_t *size_out,
                                       uint32_t *io_size_out, uint32_t *page_size_out);

/* ---- Partition handles ---------------------------------------------------- */
/*
 * A handle moves whole I/O blocks (512 KiB, or the whole partition when it is
 * smaller) between the device and memory, through a buffer of one block that
 * the handle owns. It keeps the size and block size it was opened with,
 * those that blk_partition_info tells. A partition whose size is no whole
 * number of I/O blocks ends with a short block, which holds its last bytes
 * and counts as one block; nothing is ever read or written past the
 * partition's end.
 */

/* Opens a partition for reading. Returns a handle to be closed with
 * blk_read_close, or NULL with errno: EINVAL for a NULL partition or one of 0
 * blocks, ENAMETOOLONG when its device path does not fit in 63 characters,
 * ENODEV for a record that a later scan emptied, ENOMEM, or the open's. */
VARNEL_API blk_handle *blk_read_partition(blk_partition *partition);
VARNEL_API blk_handle *devutils_read_partition(blk_partition *partition);

/* Opens a partition for writing (synchronous writes, each block read back
 * from the device and compared). Returns a handle to be closed with
 * blk_write_close, or NULL with errno as for blk_read_partition. */
VARNEL_API blk_handle *blk_write_partition(blk_partition *partition);
VARNEL_API blk_handle *devutils_write_partition(blk_partition *partition);

/* Closes a read handle and releases it. A write handle is closed as
 * blk_write_close closes it: what waits in it is written out, verified, and
 * a failure is described but not returned. NULL is ignored; errno is left as
 * it was. */
VARNEL_API void blk_read_close(blk_handle *handle);
VARNEL_API void devutils_read_close(blk_handle *handle);

/* ---- Reading ------------------------------------------------------------- */

/* Reads the next `length` bytes of the partition into `buffer`. Returns
 * `length` (0 for a length of 0 or less), or -1 with errno from the device
 * read (ENODATA when it met the end of the device, EBADF for a handle that is
 * not a read handle); a failed read has printed "blk: read error at ..." and
 * the handle should then only be closed. */
VARNEL_API int blk_read_data(blk_handle *handle, void *buffer, int length);
VARNEL_API int devutils_read_data(blk_handle *handle, void *buffer, int length);

/* ---- Verified writing ---------------------------------------------------- */

/* Writes the next `length` bytes of the partition from `data`: whole blocks
 * at once, the rest waiting in the handle's buffer for more data or the
 * close. Every block is read back from the device and compared, and tried
 * once more on failure. Returns `length`, or -1 with errno: from the device
 * write or read (ENOSPC past the partition's end), EIO when a block's last
 * read-back differed from it and after a block that failed, EINVAL for a
 * length above INT_MAX (nothing is taken), EBADF for a handle that is not a
 * write handle. After a failure nothing more is written through the handle;
 * it should only be closed. */
VARNEL_API int blk_write_data(blk_handle *handle, const void *data, unsigned int length);
VARNEL_API int devutils_write_data(blk_handle *handle, const void *data, unsigned int length);

/* Writes out what waits in the buffer, padded with zeros to the end of its
 * block and verified, closes the device and releases the handle, in every
 * case. Returns 0, or -1 with errno when the waiting block could not be
 * written (EIO when an earlier block had failed: it is not written), the
 * handle lies past the partition's end (ENOSPC) or closing the device
 * failed. */
VARNEL_API int blk_write_close(blk_handle *handle);
VARNEL_API int devutils_write_close(blk_handle *handle);

/* ---- Erasing -------------------------------------------------------------- */

/* Erases, from the write handle's position, `count` I/O blocks (the last may
 * be the partition's short last block), or with a negative count the rest of
 * the partition: stretches of 512 KiB and more are discarded by the block
 * layer in requests of at most 16 MiB, a shorter last stretch is written with
 * zeros and verified. Whatever waits in the handle's buffer is written out
 * first. `callback` (may be NULL) hears the position before the first
 * stretch and after each. Does not move the handle's position. Returns the
 * position at the end of the range, or -1 with errno: ENOSPC for a range past
 * the partition's end (nothing erased, no callback), or the discard's or the
 * write's (after "blk: NAME: erase error ..."; the stretches before it stay
 * erased), EBADF for a handle that is not a write handle. */
VARNEL_API int64_t blk_erase_blocks(blk_handle *handle, int count, blk_progress_fn callback,
                                    void *cookie);
VARNEL_API int64_t devutils_erase_blocks_progress(blk_handle *handle, int count,
                                                  blk_progress_fn callback, void *cookie);
/* As devutils_erase_blocks_progress with no callback. */
VARNEL_API int64_t devutils_erase_blocks(blk_handle *handle, int count);

/* Erases the whole partition through a write handle of its own. Returns 0,
 * or -1 after "devutils_erase_partition: error in open|erase|close" on
 * standard error, with errno from the step that failed. */
VARNEL_API int devutils_erase_partition_progress(blk_partition *partition, blk_progress_fn callback,
                                                 void *cookie);
VARNEL_API int devutils_erase_partition(blk_partition *partition);

/* Returns `position` unchanged: writes start where the caller says. */
VARNEL_API int64_t blk_find_write_start(blk_handle *handle, int64_t position);
VARNEL_API int64_t devutils_find_write_start(blk_handle *handle, int64_t position);

/* ---- Skipping ------------------------------------------------------------- */

/* Moves the handle's position forward by `count` blocks, reading and writing
 * none of them, counted from the end of the block whose bytes the handle's
 * buffer holds: a write handle first writes out what waits in it (padded,
 * verified, as an erase does), a read handle drops the bytes it has not
 * handed out. The next read or write starts at the new position. With
 * blk_erase_blocks, which leaves the position where it was, a caller erases
 * a stretch and then steps over it. The range may end at the partition's
 * end, over its short last block. Returns the new position, or -1 with
 * errno: EINVAL for a negative count, ENOSPC for a range past the
 * partition's end (in these two cases nothing is written, dropped or moved),
 * EIO for a write handle after a block that failed, EBADF for NULL, or the
 * write's (after its message). An addition of this library, with no
 * devutils_ twin. */
VARNEL_API int64_t blk_skip_blocks(blk_handle *handle, int count);

/* ---- Mounting ------------------------------------------------------------- */

/* Mounts the partition on `mount_point` as file system type `fs_type`
 * (nodev, noatime, nodiratime): read-write unless `read_only` is non-zero,
 * read-only when that is asked for or the read-write mount fails; then adds
 * any missing execute bits to the mounted root. Reports on standard output.
 * Returns 0; or a negative value with errno: the mount's (nothing mounted),
 * ENAMETOOLONG when the device path does not fit, ENODEV for a record that a
 * later scan emptied, EINVAL for a NULL argument (in these three cases
 * nothing is mounted), or the status or mode change's (still mounted). */
VARNEL_API int blk_mount_partition(blk_partition *partition, const char *mount_point,
                                   const char *fs_type, int read_only);
VARNEL_API int devutils_mount_partition(blk_partition *partition, const char *mount_point,
                                        const char *fs_type, int read_only);

/* ---- Formatting ----------------------------------------------------------- */

/* The type of the file system that formatting makes: "ext3". */
VARNEL_API extern const char devutils_internal_fs_type[16];
/* The mke2fs programs tried, in order: "/sbin/mke2fs_static",
 * "/system/bin/mke2fs". */
VARNEL_API extern const char *const mke2fs_paths[2];
/* How many of mke2fs_paths are tried, from the first (2; at most 2 are
 * ever tried). A program may change it. */
VARNEL_API extern int mke2fs_num_paths;

/* Runs "mke2fs -m 0 [-j] [-L label] device_path blocks" from the first of
 * mke2fs_paths that can be started, after echoing the command on standard
 * error, and waits for it. `label` may be NULL; `journal` non-zero adds -j.
 * Returns 0 when the program exited with status 0, else -1 after a message
 * on standard error; -1 without a message, with errno EINVAL, for a NULL
 * `device_path`. */
VARNEL_API int blk_format_ext2(const char *device_path, const char *label, int journal,
                               uint64_t blocks);

/* Formats the partition as ext3 with a journal, labelled with its name, over
 * its blocks less 384; first erases it whole when `erase_first` is non-zero
 * (with progress to `callback`, which may be NULL; formatting goes ahead
 * even when the erase fails). Returns 0, or -1 with errno EINVAL for a NULL
 * partition or one of fewer than 384 blocks, ENAMETOOLONG when its device
 * path does not fit, ENODEV for a record that a later scan emptied (in these
 * cases nothing is erased or started), or -1 from blk_format_ext2. */
VARNEL_API int blk_format_internal_fs(blk_partition *partition, int erase_first,
                                      blk_progress_fn callback, void *cookie);
VARNEL_API int devutils_format_internal_fs_progress(blk_partition *partition, int erase_first,
                                                    blk_progress_fn callback, void *cookie);
/* As devutils_format_internal_fs_progress with no callback. */
VARNEL_API int devutils_format_internal_fs(blk_partition *partition, int erase_first);

/* ---- Boot messages --------------------------------------------------------- */
/*
 * The boot message record: 1088 bytes addressed to the bootloader, beginning
 * with the boot command as NUL-terminated text, kept at bytes 2048 to 3135 of
 * the partition named "misc". Both operations scan the partitions afresh, and
 * log every failure (and a successful set) in the system log buffer.
 */
#define VARNEL_BOOT_MESSAGE_SIZE 1088

/* Copies the record from "misc" into the 1088 bytes at `record`. Returns 0,
 * or -1 with errno (EINVAL for a NULL record); changes nothing on the
 * device. */
VARNEL_API int get_bootloader_message(void *record);

/* Writes the 1088 bytes at `record` into "misc", verified, leaving every
 * other byte of the partition as it was. Returns 0, or -1 with errno (EINVAL
 * for a NULL record). */
VARNEL_API int set_bootloader_message(const void *record);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_H */
