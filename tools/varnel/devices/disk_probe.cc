// SPDX-License-Identifier: Apache-2.0
#include "devices/disk_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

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

constexpr uint64_t kMostBytes = std::numeric_limits<uint64_t>::max();

// `size` bytes from `offset` (0: to the end) of what `fd` reads.
Probe probe_of(int fd, uint64_t offset = 0, uint64_t size = 0)
{
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                         static_cast<blkid_loff_t>(size)) != 0)
        return nullptr;
    return probe;
}

// A start or size in libblkid's sectors, in bytes: one that no disk could
// hold (negative, or past 2^64 bytes) as the most there are, which lies
// beyond every disk's end.
uint64_t blkid_bytes(blkid_loff_t sectors)
{
    if (sectors < 0 || static_cast<uint64_t>(sectors) > kMostBytes / kBlkidSector)
        return kMostBytes;
    return static_cast<uint64_t>(sectors) * kBlkidSector;
}

// The last byte of `size` (> 0) bytes from `offset`, or the last there is
// where the sum would pass it.
uint64_t last_byte(uint64_t offset, uint64_t size)
{
    return size - 1 > kMostBytes - offset ? kMostBytes : offset + (size - 1);
}

// Sectors of the table's own, which no partition may hold.
struct TablePart {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
    // The extended partition: the MBR's logical partitions lie inside it by
    // its rule, and only the others overlap it.
    bool holds_logical = false;
};

// `bytes` from sector `lba`, in whole sectors.
TablePart sectors_part(const std::string &name, uint64_t lba, uint64_t bytes, uint64_t sector)
{
    uint64_t count = bytes / sector + (bytes % sector != 0);
    return {name, lba > kMostBytes / sector ? kMostBytes : lba * sector,
            count > kMostBytes / sector ? kMostBytes : count * sector};
}

uint64_t little_endian(const unsigned char *bytes, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

// What places a GPT's copy of the table, from its header (UEFI 2.10, 5.3.2):
// the header's own LBA, the other header's, and where its entries lie.
struct GptHeader {
    uint64_t self = 0;
    uint64_t alternate = 0;
    uint64_t entries = 0;  // LBA
    uint64_t entries_bytes = 0;
};

// The header at `lba`, where one is: its signature, its CRC32 and its own
// LBA as the format asks.
std::optional<GptHeader> gpt_header_at(int fd, uint64_t lba, uint64_t sector)
{
    if (lba > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) / sector)
        return std::nullopt;
    std::vector<unsigned char> bytes(sector);
    if (pread(fd, bytes.data(), sector, static_cast<off_t>(lba * sector)) !=
        static_cast<ssize_t>(sector))
        return std::nullopt;
    const uint64_t size = little_endian(&bytes[12], 4);
    if (std::memcmp(bytes.data(), "EFI PART", 8) != 0 || size < 92 || size > sector)
        return std::nullopt;
    const uint64_t stored = little_endian(&bytes[16], 4);
    std::fill_n(&bytes[16], 4, 0);
    if (crc32(0, bytes.data(), static_cast<uInt>(size)) != stored)
        return std::nullopt;
    GptHeader header;
    header.self = little_endian(&bytes[24], 8);
    header.alternate = little_endian(&bytes[32], 8);
    header.entries = little_endian(&bytes[72], 8);
    header.entries_bytes = little_endian(&bytes[80], 4) * little_endian(&bytes[84], 4);
    if (header.self != lba)
        return std::nullopt;
    return header;
}

// The protective MBR, and each copy of the table from its header. A header
// that cannot be read is taken to lie where UEFI's smallest entry array
// (128 entries of 128 bytes, 16 KiB) puts it, as every partitioning tool
// lays it out by default: the primary header at LBA 1, its entries from
// LBA 2; the backup header in the last LBA, its entries right before it.
// With 512-byte sectors, LBA 0 to 33 and the last 33 sectors.
void add_gpt_parts(std::vector<TablePart> *parts, int fd, uint64_t sector, uint64_t disk_size,
                   uint64_t table_offset)
{
    constexpr uint64_t kUsualEntries = 128 * 128;
    parts->push_back({"protective MBR", 0, sector});
    std::optional<GptHeader> primary = gpt_header_at(fd, 1, sector);
    parts->push_back(sectors_part("primary GPT header", 1, sector, sector));
    parts->push_back(primary ? sectors_part("primary GPT entries", primary->entries,
                                            primary->entries_bytes, sector)
                             : sectors_part("primary GPT entries", 2, kUsualEntries, sector));
    // libblkid reads the backup where the primary is damaged, and its
    // offset is then the backup header's.
    const uint64_t last = disk_size / sector > 0 ? disk_size / sector - 1 : 0;
    const uint64_t used = table_offset / sector;
    const uint64_t backup_lba = primary ? primary->alternate : used != 1 ? used : last;
    std::optional<GptHeader> backup = gpt_header_at(fd, backup_lba, sector);
    const uint64_t usual_sectors = kUsualEntries / sector + (kUsualEntries % sector != 0);
    if (backup)
        parts->push_back(
            sectors_part("backup GPT entries", backup->entries, backup->entries_bytes, sector));
    else if (backup_lba > usual_sectors)
        parts->push_back(
            sectors_part("backup GPT entries", backup_lba - usual_sectors, kUsualEntries, sector));
    parts->push_back(sectors_part("backup GPT header", backup_lba, sector, sector));
}

// The MBR's sector, and of an extended partition the sector of its first
// EBR, which its entry points to, and the stretch it holds the logical
// partitions in. libblkid gives no place of the later EBRs.
void add_mbr_parts(std::vector<TablePart> *parts, blkid_partlist list, blkid_parttable table,
                   uint64_t sector)
{
    parts->push_back({"MBR", 0, sector});
    int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; i++) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        if (!part || !blkid_partition_is_extended(part) || blkid_partition_get_table(part) != table)
            continue;
        const uint64_t offset = blkid_bytes(blkid_partition_get_start(part));
        parts->push_back({"first EBR", offset, sector});
        parts->push_back({"extended partition " + std::to_string(blkid_partition_get_partno(part)),
                          offset, blkid_bytes(blkid_partition_get_size(part)), true});
    }
}

// What `partition` shares with `offset` and `size`, if anything.
std::optional<Overlap> shared(const TablePartition &partition, uint64_t offset, uint64_t size)
{
    if (partition.size == 0 || size == 0)
        return std::nullopt;
    uint64_t first = std::max(partition.offset, offset);
    uint64_t last = std::min(last_byte(partition.offset, partition.size), last_byte(offset, size));
    if (first > last)
        return std::nullopt;
    return Overlap{0, "", first, last};
}

void find_overlaps(DiskTable *disk, const std::vector<bool> &logical,
                   const std::vector<TablePart> &parts)
{
    for (size_t i = 0; i < disk->partitions.size(); i++) {
        TablePartition &partition = disk->partitions[i];
        for (const TablePartition &other : disk->partitions) {
            if (&other == &partition)
                continue;
            if (std::optional<Overlap> both = shared(partition, other.offset, other.size)) {
                both->number = other.number;
                both->name = other.name;
                partition.overlaps.push_back(*both);
            }
        }
        for (const TablePart &part : parts) {
            if (part.holds_logical && logical[i])
                continue;
            if (std::optional<Overlap> both = shared(partition, part.offset, part.size)) {
                both->name = part.name;
                partition.overlaps.push_back(*both);
            }
        }
        std::stable_sort(partition.overlaps.begin(), partition.overlaps.end(),
                         [](const Overlap &a, const Overlap &b) {
                             return a.first != b.first ? a.first < b.first : a.last < b.last;
                         });
    }
}

// A GPT's type is a GUID, an MBR's a byte, as lsblk shows them; of the
// other tables libblkid reads, whichever it gives.
std::string type_of(blkid_partition part)
{
    const char *text = blkid_partition_get_type_string(part);
    if (text && *text)
        return text;
    int type = blkid_partition_get_type(part);
    if (type <= 0)
        return "";
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%02x", static_cast<unsigned>(type));
    return hex;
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
    std::vector<bool> logical;
    int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; i++) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        // A table nested inside a partition (a BSD label) is that
        // partition's business, not the disk's.
        if (!part || blkid_partition_is_extended(part) || blkid_partition_get_table(part) != table)
            continue;
        TablePartition entry;
        entry.number = blkid_partition_get_partno(part);
        entry.offset = blkid_bytes(blkid_partition_get_start(part));
        entry.size = blkid_bytes(blkid_partition_get_size(part));
        const char *name = blkid_partition_get_name(part);
        entry.name = name ? name : "";
        entry.type = type_of(part);
        disk.partitions.push_back(entry);
        logical.push_back(blkid_partition_is_logical(part));
    }
    // The table's sectors are counted in the disk's own sectors, which
    // libblkid takes from the device (512 bytes for a file). Of the other
    // tables libblkid reads (a Sun or BSD label), only the partitions over
    // one another are told.
    const uint64_t sector = std::max<uint64_t>(blkid_probe_get_sectorsize(probe.get()), 512);
    std::vector<TablePart> parts;
    if (disk.type == "gpt") {
        blkid_loff_t size = blkid_probe_get_size(probe.get());
        blkid_loff_t at = blkid_parttable_get_offset(table);
        add_gpt_parts(&parts, fd, sector, size > 0 ? static_cast<uint64_t>(size) : 0,
                      at > 0 ? static_cast<uint64_t>(at) : 0);
    } else if (disk.type == "dos") {
        add_mbr_parts(&parts, list, table, sector);
    }
    find_overlaps(&disk, logical, parts);
    return disk;
}

std::string file_system_type(const std::string &path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    return file_system_type(fd.get(), 0, 0);
}

std::string file_system_type(int fd, uint64_t offset, uint64_t size)
{
    Probe probe = probe_of(fd, offset, size);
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
