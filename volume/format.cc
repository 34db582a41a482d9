// SPDX-License-Identifier: Apache-2.0
// Formatting a partition as ext3 by running mke2fs.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "base/diagnostic.h"
#include "partition/partition.h"

// Declared in the header: these definitions take its linkage and visibility.
extern "C" {
const char devutils_internal_fs_type[16] = "ext3";
const char *const mke2fs_paths[2] = {"/sbin/mke2fs_static", "/system/bin/mke2fs"};
int mke2fs_num_paths = 2;
}

namespace varnel {
namespace {

constexpr int kMaxArguments = 16;
constexpr size_t kPathCount = sizeof(mke2fs_paths) / sizeof(mke2fs_paths[0]);
// mke2fs needs room for its own metadata beyond the blocks it is given.
constexpr uint64_t kReservedBlocks = 384;

// The child may only write straight to the descriptor: between fork and exec
// no lock taken by another thread of the parent can be waited for.
__attribute__((format(printf, 1, 2))) void child_diag(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n > 0)
        (void)!write(STDERR_FILENO, text,
                     static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1);
}

[[noreturn]] void run_mke2fs(char *const argv[])
{
    // The count is the loading program's to change; the list has two paths.
    int count = mke2fs_num_paths;
    if (count > static_cast<int>(kPathCount))
        count = static_cast<int>(kPathCount);
    for (int i = 0; i < count; i++) {
        int result = execv(mke2fs_paths[i], argv);
        child_diag("blk_format_ext2: failed to exec \"%s\": error %d\n", mke2fs_paths[i], result);
    }
    child_diag("blk_format_ext2: all attempts to exec mke2fs failed\n");
    // Not exit(): the parent's unwritten stdio buffers and exit handlers are
    // not the child's to run.
    _exit(255);
}

// Echoes the command line as one line: each argument after a space, whole,
// however long (a label or a path has no limit here).
void echo(char *const argv[])
{
    // Piece by piece, with no buffer to outgrow; holding the stream's lock
    // keeps other threads' messages out of the line.
    flockfile(stderr);
    for (int i = 0; argv[i]; i++)
        diag(" %s", argv[i]);
    diag("\n");
    funlockfile(stderr);
}

}  // namespace
}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API int blk_format_ext2(const char *device_path, const char *label, int journal,
                                          uint64_t blocks)
{
    if (!device_path) {
        errno = EINVAL;
        return -1;
    }
    // Room for every digit of any 64-bit count.
    char count[21];
    int n = snprintf(count, sizeof(count), "%" PRIu64, blocks);
    if (n < 0)
        return -1;
    // A cut count would give mke2fs another size than the caller's.
    if (static_cast<size_t>(n) >= sizeof(count)) {
        errno = EOVERFLOW;
        return -1;
    }

    char *argv[kMaxArguments] = {};
    int argc = 0;
    argv[argc++] = const_cast<char *>("mke2fs");
    argv[argc++] = const_cast<char *>("-m");
    argv[argc++] = const_cast<char *>("0");
    if (journal)
        argv[argc++] = const_cast<char *>("-j");
    if (label) {
        argv[argc++] = const_cast<char *>("-L");
        argv[argc++] = const_cast<char *>(label);
    }
    argv[argc++] = const_cast<char *>(device_path);
    argv[argc++] = count;
    argv[argc] = nullptr;
    echo(argv);

    pid_t child = fork();
    if (child < 0) {
        diag("blk_format_ext2: fork failed\n");
        return -1;
    }
    if (child == 0)
        run_mke2fs(argv);

    // An interrupted wait is waited again: returning while mke2fs still
    // writes the device would let the caller use it half-formatted.
    int status;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) {
        diag("blk_format_ext2: waitpid failed\n");
        return -1;
    }

    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0)
            return 0;
        diag("blk_format_ext2: mke2fs returned %d\n", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        diag("blk_format_ext2: mke2fs terminated with signal %d\n", WTERMSIG(status));
    } else {
        diag("blk_format_ext2: mke2fs status unknown: %d\n", status);
    }
    return -1;
}

extern "C" VARNEL_API int blk_format_internal_fs(blk_partition *partition, int erase_first,
                                                 blk_progress_fn callback, void *cookie)
{
    if (!partition) {
        errno = EINVAL;
        return -1;
    }
    char path[kDeviceNameSize];
    if (!build_device_name(partition, path))
        return -1;
    if (partition->blocks < kReservedBlocks) {
        diag("blk_format_internal_fs: partition \"%s\" of %" PRIu64
             " blocks is too small for a file system of its own\n",
             partition->name, partition->blocks);
        errno = EINVAL;
        return -1;
    }
    // A failed erase does not stop the format: mke2fs writes what it needs.
    if (erase_first)
        devutils_erase_partition_progress(partition, callback, cookie);
    return blk_format_ext2(path, partition->name, 1, partition->blocks - kReservedBlocks);
}

extern "C" VARNEL_API int devutils_format_internal_fs_progress(blk_partition *partition,
                                                               int erase_first,
                                                               blk_progress_fn callback,
                                                               void *cookie)
{
    return blk_format_internal_fs(partition, erase_first, callback, cookie);
}

extern "C" VARNEL_API int devutils_format_internal_fs(blk_partition *partition, int erase_first)
{
    return devutils_format_internal_fs_progress(partition, erase_first, nullptr, nullptr);
}
