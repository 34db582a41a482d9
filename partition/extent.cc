// SPDX-License-Identifier: Apache-2.0
// What a partition holds, as its device has it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "base/errno_guard.h"
#include "base/unique_fd.h"
#include "partition/partition.h"

namespace varnel {
namespace {

constexpr uint64_t kListingUnit = 1024;

}  // namespace

Extent device_extent(const blk_partition *partition, int fd)
{
    ErrnoGuard keep;
    Extent extent{partition->size, partition->io_buffer_size};
    // A partition listed with no blocks is refused whatever its node holds.
    if (extent.io_block == 0)
        return extent;
    struct stat st;
    uint64_t bytes = 0;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return extent;
    if (bytes <= extent.size || bytes - extent.size >= kListingUnit)
        return extent;
    extent.size = bytes;
    extent.io_block = bytes < kMaxIoBlock ? static_cast<uint32_t>(bytes) : kMaxIoBlock;
    return extent;
}

Extent device_extent(const blk_partition *partition)
{
    ErrnoGuard keep;
    char path[kDeviceNameSize];
    if (partition->io_buffer_size == 0 || !quiet_device_name(partition, path))
        return {partition->size, partition->io_buffer_size};
    // Without waiting for a medium: a drive with none opens all the same,
    // and then tells no size beyond the listing's.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return {partition->size, partition->io_buffer_size};
    return device_extent(partition, fd.get());
}

}  // namespace varnel
