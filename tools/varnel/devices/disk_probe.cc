// SPDX-License-Identifier: Apache-2.0
#include "devices/disk_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/unique_fd.h"
#include "failure.h"

namespace varnel::tool {
namespace {

struct ProbeFree {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree>;

// libblkid counts a partition's start and size in 512-byte sectors, whatever
// the disk's own sector size.
constexpr uint64_t kBlkidSector = 512;

Probe probe_of(int fd)
{
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0)
        return nullptr;
    return probe;
}

}  // namespace

DiskTable read_disk_table(int fd, const std::string &what)
{
    Probe probe = probe_of(fd);
    if (!probe)
        throw Failure(with_errno("cannot read the partition table of " + what));
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    // libblkid answers a disk it cannot read as one without a table: the
    // first sector is read here first, so that the two are told apart.
    char first[kBlkidSector];
    if (pread(fd, first, sizeof(first), 0) < 0)
        throw Failure(with_errno("cannot read the partition table of " + what));
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
    if (!table)
        throw Failure(what + " holds no partition table (GPT or MBR): give a file that holds a "
                             "whole disk, or one partition's image with --image NAME=FILE");
    DiskTable disk;
    disk.type = blkid_parttable_get_type(table);
    int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; i++) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        // A table nested inside a partition (a BSD label) is that
        // partition's business, not the disk's.
        if (!part || blkid_partition_is_extended(part) || blkid_partition_get_table(part) != table)
            continue;
        TablePartition entry;
        entry.number = blkid_partition_get_partno(part);
        entry.offset = static_cast<uint64_t>(blkid_partition_get_start(part)) * kBlkidSector;
        entry.size = static_cast<uint64_t>(blkid_partition_get_size(part)) * kBlkidSector;
        const char *name = blkid_partition_get_name(part);
        entry.name = name ? name : "";
        disk.partitions.push_back(entry);
    }
    return disk;
}

std::string file_system_type(const std::string &path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    Probe probe = probe_of(fd.get());
    if (!probe)
        return "";
    blkid_probe_enable_partitions(probe.get(), 0);
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE);
    const char *type = nullptr;
    // A device that looks like two file systems at once is one it cannot
    // tell: safeprobe says so rather than pick one.
    if (blkid_do_safeprobe(probe.get()) != 0 ||
        blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) != 0 || !type)
        return "";
    return type;
}

}  // namespace varnel::tool
