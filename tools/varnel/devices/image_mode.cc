// SPDX-License-Identifier: Apache-2.0
#include "devices/image_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "devices/boot_record.h"
#include "devices/disk_lock.h"
#include "devices/disk_probe.h"
#include "devices/file_lock.h"
#include "devices/listing.h"
#include "devices/loop_users.h"
#include "devices/mke2fs_paths.h"
#include "failure.h"
#include "host/listing.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

// The listing gives a size in 1 KiB blocks, in at most ten digits.
constexpr uint64_t kMostBlocks = 9999999999ull;
// Majors for the listing: the library reads them but does not use them.
constexpr int kFileMajor = 179;
constexpr int kLoopMajor = 7;
// The listing's name runs from a tab to an apostrophe or the line's end.
constexpr size_t kLongestName = 63;
// The kernel's device numbers have 12 and 20 bits.
constexpr int kLongestMajor = 4095;
constexpr int kLongestMinor = (1 << 20) - 1;

// e2fsprogs' mke2fs, where a merged /usr or an older layout keeps it; the
// root shares the machine's /usr, so the program must lie there.
std::string find_mke2fs()
{
    for (const char *path : {"/usr/sbin/mke2fs", "/sbin/mke2fs"}) {
        char *real = realpath(path, nullptr);
        std::string found = real ? real : "";
        std::free(real);
        if (found.starts_with("/usr/") && access(found.c_str(), X_OK) == 0)
            return found;
    }
    throw Failure("formatting needs e2fsprogs' mke2fs in /usr, and there is none at "
                  "/usr/sbin/mke2fs or /sbin/mke2fs");
}

// At every path the library tries, so that the first it tries is there.
void place_mke2fs(const std::string &mke2fs)
{
    for (const std::string &path : mke2fs_paths_tried()) {
        if (symlink(mke2fs.c_str(), path.c_str()) != 0)
            throw Failure(with_errno("cannot put " + mke2fs + " at " + path));
    }
}

// A link to a descriptor of this process's, through its process id: the
// programs it runs (exec) reach the file too, which a link through
// /proc/self would not.
std::string descriptor_link(int fd)
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// Why `name` cannot be a partition's name in the listing, or "".
std::string unlistable(const std::string &name)
{
    if (name.empty())
        return "it is empty";
    if (name.find_first_of("\t\n'") != std::string::npos || name[0] == ' ')
        return "it holds a tab, a line end or an apostrophe, or begins with a space";
    if (name.size() > kLongestName)
        return "it is longer than " + std::to_string(kLongestName) + " bytes";
    return "";
}

void say(const std::string &line) { std::fprintf(stderr, "varnel: %s\n", line.c_str()); }

// Two partitions with one name: the library would find only the first.
void say_left_out(const std::string &origin, const std::string &name, const std::string &kept)
{
    say(origin + " is left out: its name " + for_stream(name, stderr) + " is " + kept +
        "'s, listed first");
}

// The machine's folders at the top, but for those the root has of its own
// (the device's paths, /proc, /dev, /tmp) or shares itself (/usr, /etc,
// /lib): /sys among them, as it is, read-only where the machine's is. Of the
// root's own /dev, the machine's shared memory too, so that what a program
// shares through it (shm_open, sem_open) is shared as on the machine.
std::vector<std::string> machine_folders()
{
    static const std::set<std::string> kRootsOwn = {"proc", "dev",    "tmp",    "usr",   "etc",
                                                    "sbin", "system", "images", "fuse",  "bin",
                                                    "lib",  "lib32",  "lib64",  "libx32"};
    std::vector<std::string> folders;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/", error)) {
        std::string name = entry.path().filename();
        std::error_code kind;
        if (!entry.is_symlink(kind) && entry.is_directory(kind) && !name.starts_with(".") &&
            !kRootsOwn.count(name))
            folders.push_back("/" + name);
    }
    std::sort(folders.begin(), folders.end());
    std::error_code kind;
    if (std::filesystem::is_directory("/dev/shm", kind))
        folders.push_back("/dev/shm");
    return folders;
}

[[noreturn]] void no_partition_named(const std::string &name, const std::string &names, bool disks)
{
    const std::string listed = for_stream(names, stderr);
    if (!disks)
        throw Failure("no image named " + name + " (the images are " + listed + ")");
    throw Failure("no partition named " + name +
                  " on the images and disks given (their "
                  "partitions are " +
                  listed + ")");
}

// A disk's partition by the name it is listed under: its table's, or the
// kernel's suffix for it, as in loop0p1, where the table gives none.
std::string listed_name(int number, const std::string &table_name)
{
    return table_name.empty() ? "p" + std::to_string(number) : table_name;
}

std::vector<Overlap> with_listed_names(std::vector<Overlap> overlaps)
{
    for (Overlap &overlap : overlaps) {
        if (overlap.number != 0)
            overlap.name = listed_name(overlap.number, overlap.name);
    }
    return overlaps;
}

// "a, b and c", the last two joined by `last`.
std::string in_words(const std::vector<std::string> &items, const std::string &last)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i == 0 ? "" : i + 1 < items.size() ? ", " : last) + items[i];
    return out;
}

// Writing a partition that the table lays over other partitions, or over
// the table's own sectors, writes those too; no check of the partition's
// own (mounted, in use) tells anything of theirs, so nothing lets it pass.
[[noreturn]] void refuse_overlapping(const std::string &name, int number, const std::string &disk,
                                     const std::vector<Overlap> &overlaps, bool program)
{
    std::vector<std::string> shared, others;
    for (const Overlap &overlap : overlaps) {
        const std::string other = for_stream(overlap.name, stderr);
        others.push_back(overlap.number != 0 ? other : "the " + other);
        shared.push_back((overlap.number != 0
                              ? "partition " + std::to_string(overlap.number) + " (" + other + ")"
                              : "the " + other) +
                         ", bytes " + std::to_string(overlap.first) + " to " +
                         std::to_string(overlap.last));
    }
    const std::string partition = for_stream(name, stderr);
    const std::string written = in_words(others, " and ");
    throw Failure("partition " + std::to_string(number) + " (" + partition + ") of disk " + disk +
                  " overlaps " + in_words(shared, ", and ") +
                  ": the table contradicts itself, and " +
                  (program ? "a program given every partition to write could write " + written +
                                 " through " + partition
                           : "writing " + partition + " would write " + written) +
                  " (no --force lets it: mend the table first)");
}

}  // namespace

struct ImageMode::Source {
    Image given;
    UniqueFd fd;
    uint64_t size = 0;
    bool device = false;  // a disk's block device
    dev_t rdev = 0;
    bool writable = false;
    // What it is on the machine, taken where /sys can be read.
    Reach reach;
};

struct ImageMode::Entry {
    enum class Kind {
        kImageFile,    // --image: the file is the partition
        kStretch,      // a disk's partition, on a loop device of its own
        kDeviceNode,   // a partition the kernel has: a node of its numbers
        kMachineNode,  // a partition of the machine's listing, at its node
    };
    Kind kind = Kind::kImageFile;
    std::string name;
    std::string origin;   // for messages
    size_t source = 0;    // kImageFile, kStretch
    uint64_t offset = 0;  // kStretch
    uint64_t size = 0;
    dev_t device = 0;               // kDeviceNode; kMachineNode on a block device
    UniqueFd machine_node;          // kMachineNode
    std::string kernel_name;        // the kernel's device, once known
    std::string disk;               // the disk it lies on, as given or as named
    int number = 0;                 // on that disk
    std::optional<uint64_t> start;  // its first byte there, where known
    std::string type;               // in the disk's table, where read
    dev_t disk_device = 0;          // the machine's partitions: their disk's
    bool listed = false;
    // Under /dev/block, once made, and the numbers the listing gives it.
    std::string node;
    int major = 0;
    int minor = 0;
    host::LoopDevice *loop = nullptr;
    // A partition of a disk given: what else its table lays on its bytes.
    std::optional<std::vector<Overlap>> overlaps;
};

ImageMode::ImageMode(const std::vector<Image> &given, bool wait) : wait_(wait)
{
    for (const Image &image : given)
        sources_.push_back({image, UniqueFd(), 0, false, 0, false, {}});
}

ImageMode::~ImageMode() = default;

const ImageMode::Entry *ImageMode::find(const std::string &name) const
{
    for (const Entry &entry : entries_) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

const ImageMode::Entry &ImageMode::entry(const std::string &name) const
{
    if (const Entry *found = find(name))
        return *found;
    std::string names;
    for (const Entry &entry : entries_)
        names += (names.empty() ? "" : ", ") + entry.name;
    no_partition_named(name, names, true);
}

void ImageMode::open(const std::string &target, bool write, bool lock)
{
    target_ = target;
    write_ = write;
    lock_ = lock;
    if (!active()) {
        plan_machine();
        return;
    }
    bool disks = std::any_of(sources_.begin(), sources_.end(),
                             [](const Source &source) { return source.given.disk; });
    // Without disks the names are known before any file is opened.
    if (!disks && !target.empty()) {
        std::string names;
        bool found = false;
        for (const Source &source : sources_) {
            names += (names.empty() ? "" : ", ") + source.given.name;
            found |= source.given.name == target;
        }
        if (!found)
            no_partition_named(target, names, false);
    }
    open_sources(false, false);
    if (target.empty())
        return;
    const Entry &found = entry(target);
    if (write && found.overlaps && !found.overlaps->empty())
        refuse_overlapping(found.name, found.number, found.disk, *found.overlaps, false);
}

void ImageMode::open_for_program()
{
    for_program_ = true;
    write_ = true;
    lock_ = true;
    if (!active()) {
        plan_machine();
        return;
    }
    open_sources(true, true);
    // The program may write any partition it is given.
    for (const Entry &entry : entries_) {
        if (entry.overlaps && !entry.overlaps->empty())
            refuse_overlapping(entry.name, entry.number, entry.disk, *entry.overlaps, true);
    }
}

void ImageMode::open_for_listing()
{
    for_listing_ = true;
    if (!active()) {
        plan_machine();
        return;
    }
    open_sources(false, false);
}

void ImageMode::open_sources(bool write_all, bool lock_all)
{
    for (size_t i = 0; i < sources_.size(); i++) {
        if (sources_[i].given.disk && !host::machine_identity().root)
            throw Failure("--disk " + sources_[i].given.path +
                          " needs root: each of the disk's partitions is put on a loop device, "
                          "or a device node, of its own");
    }
    for (size_t i = 0; i < sources_.size(); i++) {
        Source &source = sources_[i];
        const std::string &path = source.given.path;
        const std::string what = (source.given.disk ? "disk " : "image ") + path;
        source.writable =
            write_all || (write_ && !source.given.disk && source.given.name == target_);
        // Not blocking: a FIFO given as an image must fail, not wait.
        source.fd.reset(
            ::open(path.c_str(), (source.writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
        if (!source.fd)
            throw Failure(with_errno("cannot open " + what));
        struct stat st;
        if (fstat(source.fd.get(), &st) != 0)
            throw Failure(with_errno("cannot read " + what));
        source.device = S_ISBLK(st.st_mode);
        source.rdev = st.st_rdev;
        source.reach = reach_of(source.fd.get(), what);
        // Two names of one file (or a loop device over it) would be two
        // partitions over the same bytes, each written under the other.
        std::vector<Reach> before;
        for (size_t j = 0; j < i; j++)
            before.push_back(sources_[j].reach);
        refuse_same_place(source.reach, before,
                          "one file is given as one image or disk only; nothing was written");
        if (source.given.disk) {
            if (!S_ISREG(st.st_mode) && !source.device)
                throw Failure(what + " is neither a disk image file nor a disk's block device");
            add_disk(i);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            throw Failure(what + " is not a regular file");
        source.size = static_cast<uint64_t>(st.st_size);
        if (source.size == 0)
            throw Failure(what + " is empty");
        if (source.size % 1024 != 0)
            throw Failure(what + " is " + std::to_string(source.size) +
                          " bytes, not a whole number of 1 KiB blocks");
        if (source.size / 1024 > kMostBlocks)
            throw Failure(what + " is larger than the partition listing can tell");
        for (const Entry &other : entries_) {
            if (other.name == source.given.name)
                throw Failure("the name " + for_stream(other.name, stderr) + " is both " + what +
                              "'s and " + other.origin + "'s");
        }
        Entry entry;
        entry.kind = Entry::Kind::kImageFile;
        entry.name = source.given.name;
        entry.origin = what;
        entry.source = i;
        entry.size = source.size;
        entries_.push_back(std::move(entry));
    }

    for (size_t i = 0; i < sources_.size(); i++) {
        Source &source = sources_[i];
        bool holds_target = false;
        for (const Entry &entry : entries_)
            holds_target |= entry.source == i && entry.kind != Entry::Kind::kMachineNode &&
                            !target_.empty() && entry.name == target_;
        if (source.given.disk && write_ && holds_target && !source.writable) {
            // Opened again for writing, and checked to be the same file.
            struct stat before, after;
            UniqueFd again(::open(source.given.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            if (!again || fstat(again.get(), &after) != 0 || fstat(source.fd.get(), &before) != 0)
                throw Failure(with_errno("cannot open disk " + source.given.path + " for writing"));
            if (before.st_dev != after.st_dev || before.st_ino != after.st_ino)
                throw Failure("disk " + source.given.path + " was replaced while it was read");
            source.fd = std::move(again);
            source.writable = true;
        }
        // Not waiting unless asked: a second run must be refused, not write
        // once the first has gone. A command that only reads shares the
        // image or disk it reads, so that no write runs under it.
        const std::string what = (source.given.disk ? "disk " : "image ") + source.given.path;
        const bool owns = lock_all || (lock_ && holds_target);
        bool reads = false;
        const std::string &read_name = target_.empty() ? std::string(kMisc) : target_;
        for (const Entry &entry : entries_)
            reads |= entry.source == i && entry.kind != Entry::Kind::kMachineNode &&
                     entry.name == read_name;
        if (owns || (reads && !for_listing_)) {
            locks_.lock(source.fd.get(), what, owns, wait_);
            lock_under(source.reach, what, owns, wait_, &locks_);
        }
        // A file under a loop device that someone uses is used by them,
        // whatever loop device over it the disk given is: the whole file
        // for a program, else the target's stretch of it.
        if (owns) {
            uint64_t offset = 0, length = UINT64_MAX;
            for (const Entry &entry : entries_) {
                if (!lock_all && entry.source == i && entry.name == target_ &&
                    entry.kind == Entry::Kind::kStretch) {
                    offset = entry.offset;
                    length = entry.size;
                }
            }
            refuse_live_loops(source.reach, offset, length, what);
        }
    }
}

void ImageMode::add_disk(size_t index)
{
    Source &source = sources_[index];
    const std::string what = "disk " + source.given.path;
    if (source.device) {
        off_t end = lseek(source.fd.get(), 0, SEEK_END);
        source.size = end > 0 ? static_cast<uint64_t>(end) : 0;
    } else {
        struct stat st;
        fstat(source.fd.get(), &st);
        source.size = static_cast<uint64_t>(st.st_size);
    }
    DiskTable table = read_disk_table(source.fd.get(), what);

    // A disk device whose partitions the kernel has: those, at their own
    // nodes; otherwise (a loop device attached without partition scanning)
    // each on a loop device over its stretch, as for an image file.
    std::vector<BlockDevice> kernel;
    if (source.device) {
        machine_devices_ = block_devices();
        kernel = partitions_of(machine_devices_, source.rdev);
        mounts_ = mounted_devices();
    }
    auto add = [&](Entry entry, const std::string &table_name) {
        entry.name = listed_name(entry.number, table_name);
        entry.origin = "partition " + std::to_string(entry.number) + " of " + what;
        entry.disk = source.given.path;
        entry.source = index;
        std::string why = unlistable(entry.name);
        if (!why.empty()) {
            say(entry.origin + " is left out: its name '" + for_stream(entry.name, stderr) +
                "' cannot be listed, as " + why);
            return;
        }
        for (const Entry &other : entries_) {
            if (other.name != entry.name)
                continue;
            if (other.kind == Entry::Kind::kImageFile)
                throw Failure("the name " + for_stream(other.name, stderr) + " is both " +
                              other.origin + "'s and " + entry.origin + "'s");
            say_left_out(entry.origin, entry.name, other.origin);
            return;
        }
        entries_.push_back(std::move(entry));
    };
    if (!kernel.empty()) {
        for (const BlockDevice &device : kernel) {
            Entry entry;
            entry.kind = Entry::Kind::kDeviceNode;
            entry.number = device.number;
            entry.size = device.size;
            entry.device = device.device;
            entry.kernel_name = device.kernel_name;
            entry.overlaps.emplace();
            entry.start = device.start;
            std::string name = device.partname;
            for (const TablePartition &part : table.partitions) {
                if (part.number != device.number)
                    continue;
                if (name.empty())
                    name = part.name;
                // The kernel reads the same table, and lays its partitions
                // over one another as it does.
                entry.overlaps = with_listed_names(part.overlaps);
                entry.type = part.type;
                if (!entry.start)
                    entry.start = part.offset;
            }
            add(std::move(entry), name);
        }
        return;
    }
    for (const TablePartition &part : table.partitions) {
        if (part.size == 0 || part.offset > source.size || part.size > source.size - part.offset)
            throw Failure("partition " + std::to_string(part.number) + " of " + what +
                          " lies beyond the disk's end: the table and the disk disagree");
        Entry entry;
        entry.kind = Entry::Kind::kStretch;
        entry.number = part.number;
        entry.offset = part.offset;
        entry.start = part.offset;
        entry.size = part.size;
        entry.type = part.type;
        entry.overlaps = with_listed_names(part.overlaps);
        add(std::move(entry), part.name);
    }
}

void ImageMode::plan_machine()
{
    if (for_listing_) {
        machine_devices_ = block_devices();
        mounts_ = mounted_devices();
    }
    std::vector<ListedPartition> whole = parse_whole_listing(read_whole_listing());
    if (whole.empty()) {
        // A kernel that lists no partition names: the machine's partitions
        // from /sys/class/block, named once the root can reach their disks.
        if (machine_devices_.empty())
            machine_devices_ = block_devices();
        for (const BlockDevice &device : machine_devices_) {
            if (device.disk.empty())
                continue;
            Entry entry;
            entry.kind = Entry::Kind::kDeviceNode;
            entry.name = device.partname;
            entry.origin = device.kernel_name;
            entry.size = device.size;
            entry.device = device.device;
            entry.kernel_name = device.kernel_name;
            entry.disk = device.disk;
            entry.number = device.number;
            entry.start = device.start;
            for (const BlockDevice &disk : machine_devices_) {
                if (disk.disk.empty() && disk.kernel_name == device.disk)
                    entry.disk_device = disk.device;
            }
            entries_.push_back(std::move(entry));
        }
        mainline_ = machine_root_ = !entries_.empty();
        if (machine_root_ && mounts_.empty())
            mounts_ = mounted_devices();
        return;
    }

    // A kernel that lists more than the library reads: a root that lists
    // only what the command names, unless the library reads it all.
    size_t held = std::min(parse_listing(read_listing()).size(), kMostPartitions);
    if (whole.size() <= held || for_program_)
        return;
    std::set<std::string> taken;
    for (const ListedPartition &line : whole) {
        bool named = for_listing_ || line.name == (target_.empty() ? kMisc : target_);
        if (!named || !taken.insert(line.name).second)
            continue;
        Entry entry;
        entry.kind = Entry::Kind::kMachineNode;
        entry.name = line.name;
        entry.origin = line.kernel_name;
        entry.size = line.blocks * 1024;
        entry.kernel_name = line.kernel_name;
        const std::string node = "/dev/block/" + line.kernel_name;
        entry.machine_node.reset(::open(node.c_str(), O_PATH | O_CLOEXEC));
        struct stat st;
        if (entry.machine_node && fstat(entry.machine_node.get(), &st) == 0 && S_ISBLK(st.st_mode))
            entry.device = st.st_rdev;
        entries_.push_back(std::move(entry));
    }
    if (machine_devices_.empty())
        machine_devices_ = block_devices();
    for (Entry &entry : entries_) {
        if (const BlockDevice *device = device_numbered(machine_devices_, entry.device)) {
            entry.disk = device->disk;
            entry.number = device->number;
            entry.start = device->start;
        }
    }
    machine_root_ = !entries_.empty();
    if (machine_root_ && mounts_.empty())
        mounts_ = mounted_devices();
}

void ImageMode::name_from_tables()
{
    // The tables of the disks whose partitions the kernel gives no name,
    // read once each through a node of the root's own.
    std::set<std::string> read;
    for (Entry &entry : entries_) {
        if (!entry.name.empty() || entry.disk.empty() || !read.insert(entry.disk).second)
            continue;
        DiskTable table;
        std::string node = "/dev/block/" + entry.disk;
        if (host::machine_identity().root &&
            (mknod(node.c_str(), S_IFBLK | 0600, entry.disk_device) == 0 || errno == EEXIST)) {
            UniqueFd disk(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
            try {
                if (disk)
                    table = read_disk_table(disk.get(), "disk " + entry.disk);
            } catch (const Failure &) {
                // A disk without a table keeps its partitions' kernel names.
            }
        }
        for (Entry &partition : entries_) {
            if (!partition.name.empty() || partition.disk != entry.disk)
                continue;
            for (const TablePartition &part : table.partitions) {
                if (part.number != partition.number)
                    continue;
                partition.name = part.name;
                partition.type = part.type;
            }
        }
    }
    // A partition that no table names either goes by the kernel's name,
    // which no other shares. A name that two partitions of the machine carry
    // (an internal disk and a stick made from one image) is no name to work
    // by: which disk sorts first says nothing of which the user means, so
    // the tool never picks one by order. The first is listed, the others
    // are kept for the listing to show.
    std::vector<Entry> named;
    for (Entry &entry : entries_) {
        if (entry.name.empty())
            entry.name = entry.kernel_name;
        if (!unlistable(entry.name).empty())
            continue;
        auto first = std::find_if(named.begin(), named.end(),
                                  [&](const Entry &other) { return other.name == entry.name; });
        if (first == named.end()) {
            named.push_back(std::move(entry));
            continue;
        }
        auto same = std::find_if(listed_twice_.begin(), listed_twice_.end(),
                                 [&](const NameTwice &t) { return t.name == entry.name; });
        if (same == listed_twice_.end())
            same =
                listed_twice_.insert(listed_twice_.end(), {entry.name, {first->kernel_name}, {}});
        same->kernel_names.push_back(entry.kernel_name);
        same->others.push_back({entry.kernel_name, entry.disk, entry.size,
                                mount_points_of(mounts_, entry.device), entry.number, entry.start});
    }
    entries_ = std::move(named);
    const std::string wanted = target_.empty() ? kMisc : target_;
    for (const NameTwice &twice : listed_twice_) {
        if (for_listing_ || (!for_program_ && twice.name != wanted))
            continue;
        std::vector<std::string> devices;
        for (const std::string &kernel_name : twice.kernel_names)
            devices.push_back(for_stream(kernel_name, stderr));
        throw Failure(for_stream(twice.name, stderr) + " is on " + in_words(devices, " and on ") +
                      ": name the disk with --disk");
    }
}

void ImageMode::choose_listed()
{
    std::vector<const Entry *> all;
    for (const Entry &entry : entries_)
        all.push_back(&entry);
    const std::string text = listing_of(all);
    if (for_listing_ || library_reads_whole(all.size(), text.size())) {
        for (Entry &entry : entries_)
            entry.listed = true;
        return;
    }
    // More than the library reads: only what the command names, and for a
    // program as many as the library reads, in order.
    std::vector<const Entry *> chosen;
    size_t left_out = 0;
    for (Entry &entry : entries_) {
        if (for_program_) {
            chosen.push_back(&entry);
            entry.listed = library_reads_whole(chosen.size(), listing_of(chosen).size());
            if (!entry.listed) {
                chosen.pop_back();
                left_out++;
            }
        } else {
            entry.listed = entry.name == (target_.empty() ? kMisc : target_);
        }
    }
    if (left_out > 0)
        say(std::to_string(left_out) +
            " partitions are left out of the listing: the library "
            "reads no more than " +
            std::to_string(chosen.size()) + " of them");
}

std::string ImageMode::listing_of(const std::vector<const Entry *> &entries) const
{
    std::string text(host::kListingHeading);
    for (const Entry *entry : entries) {
        // Before its node is made, a line as long as it may come to be.
        if (entry->node.empty())
            text += host::listing_line(kLongestMajor, kLongestMinor, entry->size / 1024,
                                       "loop" + std::to_string(kLongestMinor), entry->name);
        else
            text += host::listing_line(entry->major, entry->minor, entry->size / 1024, entry->node,
                                       entry->name);
    }
    return text;
}

void ImageMode::make_node(Entry &entry, const Needs &needs)
{
    const bool target = !target_.empty() && entry.name == target_;
    const bool writes = write_ && (target || for_program_);
    switch (entry.kind) {
    case Entry::Kind::kImageFile: {
        const Source &source = sources_[entry.source];
        if (!needs.loop_for.empty() && target) {
            auto loop = std::make_unique<host::LoopDevice>();
            std::string why =
                loop->attach(source.fd.get(), "/dev/block", {.read_only = needs.read_only_loop});
            if (!why.empty())
                throw Failure("cannot put " + entry.origin + " on a loop device: " + why);
            entry.node = loop->kernel_name();
            entry.major = kLoopMajor;
            entry.minor = loop->number();
            entry.loop = loop.get();
            loops_.push_back(std::move(loop));
            return;
        }
        // A link to the descriptor opened before entering: the image's own
        // path may not be seen from the root, and a mount of a file from the
        // machine's namespace is refused in this one.
        size_t index = static_cast<size_t>(&entry - entries_.data());
        entry.node = "image" + std::to_string(index);
        std::string node = "/dev/block/" + entry.node;
        if (symlink(descriptor_link(source.fd.get()).c_str(), node.c_str()) != 0)
            throw Failure(with_errno("cannot put " + entry.origin + " at " + node));
        entry.major = kFileMajor;
        entry.minor = static_cast<int>(index);
        return;
    }
    case Entry::Kind::kStretch: {
        const Source &source = sources_[entry.source];
        auto loop = std::make_unique<host::LoopDevice>();
        host::LoopOptions options;
        // Only the partition the command works on can be written.
        options.read_only = !writes || (target && needs.read_only_loop);
        options.offset = entry.offset;
        options.size_limit = entry.size;
        std::string why = loop->attach(source.fd.get(), "/dev/block", options);
        if (!why.empty())
            throw Failure("cannot put " + entry.origin + " on a loop device: " + why);
        entry.node = loop->kernel_name();
        entry.kernel_name = entry.node;
        entry.major = kLoopMajor;
        entry.minor = loop->number();
        entry.loop = loop.get();
        loops_.push_back(std::move(loop));
        return;
    }
    case Entry::Kind::kDeviceNode:
    case Entry::Kind::kMachineNode: {
        entry.node = entry.kernel_name;
        std::string node = "/dev/block/" + entry.node;
        entry.major = static_cast<int>(major(entry.device));
        entry.minor = static_cast<int>(minor(entry.device));
        if (entry.device != 0 && host::machine_identity().root) {
            if (mknod(node.c_str(), S_IFBLK | 0600, entry.device) != 0)
                throw Failure(
                    with_errno("cannot make the node of " + entry.origin + " at " + node));
            return;
        }
        if (entry.machine_node) {
            if (symlink(descriptor_link(entry.machine_node.get()).c_str(), node.c_str()) != 0)
                throw Failure(with_errno("cannot put " + entry.origin + " at " + node));
            entry.major = kFileMajor;
            return;
        }
        if (target || for_program_)
            throw Failure("reaching " + for_stream(entry.name, stderr) + " (" + entry.origin +
                          ") by name on this kernel, which lists no partition names, needs root: "
                          "the tool makes its device node");
        return;
    }
    }
}

void ImageMode::enter(const Needs &needs)
{
    if (!private_root())
        return;
    // Loop devices take root on the machine itself: the root of a user
    // namespace can neither open their nodes nor configure them.
    if (!needs.loop_for.empty() && !host::machine_identity().root && !target_.empty()) {
        const Entry &target = entry(target_);
        if (target.kind == Entry::Kind::kImageFile)
            throw Failure(needs.loop_for + " needs " + target.origin +
                          " on a loop device, and attaching one needs root");
    }
    if (needs.mke2fs)
        mke2fs_ = find_mke2fs();

    // A folder given as shared is one the root is never mounted over.
    std::vector<std::string> shared;
    if (!needs.keep_uncovered.empty())
        shared.push_back(needs.keep_uncovered);
    std::vector<std::string> writable;
    if (needs.machine_folders) {
        writable = machine_folders();
        // The user's own folders (the program's, the current one) where the
        // machine's do not hold them already: under /tmp, say, which the
        // root has of its own.
        for (const std::string &folder : needs.user_folders) {
            bool held = folder == "/";
            for (const std::string &other : writable)
                held |= folder == other || folder.starts_with(other + "/");
            if (!held)
                writable.push_back(folder);
        }
    }
    std::string why = root_.enter(shared, writable);
    if (!why.empty())
        throw Failure("cannot make a private root for the partitions: " + why);

    if (mainline_)
        name_from_tables();
    choose_listed();
    std::vector<const Entry *> listed;
    for (Entry &entry : entries_) {
        if (!entry.listed)
            continue;
        make_node(entry, needs);
        listed.push_back(&entry);
    }
    if (active() && write_ && !target_.empty()) {
        const Entry *target = find(target_);
        if (target && target->kind == Entry::Kind::kDeviceNode && target->listed) {
            target_node_.reset(::open(("/dev/block/" + target->node).c_str(), O_RDWR | O_CLOEXEC));
            if (!target_node_)
                throw Failure(with_errno("cannot open " + target->origin + " for writing"));
        }
    }
    why = root_.set_listing(listing_of(listed));
    if (!why.empty())
        throw Failure("cannot make a private root for the partitions: " + why);
    if (!mke2fs_.empty())
        place_mke2fs(mke2fs_);
}

void ImageMode::leave(const std::string &mount_point)
{
    std::string why = root_.leave({mount_point});
    if (!why.empty())
        throw Failure("cannot go back to the machine's files: " + why);
}

uint64_t ImageMode::size(const std::string &name) const { return entry(name).size; }

HeldLocks ImageMode::own(const std::string &kernel_name, const std::string &name,
                         bool exclusive) const
{
    if (active())
        return HeldLocks();
    return lock_disk_of(kernel_name, "partition " + name, exclusive, wait_);
}

std::vector<Reach> ImageMode::reached() const
{
    std::vector<Reach> reaches;
    for (const Source &source : sources_)
        reaches.push_back(source.reach);
    return reaches;
}

int ImageMode::target_descriptor() const
{
    const Entry &target = entry(target_);
    if (target.loop && target.kind == Entry::Kind::kStretch)
        return target.loop->descriptor();
    if (target.kind == Entry::Kind::kImageFile)
        return sources_[target.source].fd.get();
    return target_node_.get();
}

bool ImageMode::machines_own(const std::string &name) const
{
    const Entry *found = find(name);
    if (!found)
        return !active();
    if (found->kind == Entry::Kind::kStretch)
        return sources_[found->source].device;
    return found->kind != Entry::Kind::kImageFile;
}

const std::vector<ImageMode::NameTwice> &ImageMode::listed_twice() const { return listed_twice_; }

ImageMode::Place ImageMode::place_of(const std::string &device) const
{
    Place place;
    if (!private_root()) {
        // The machine's own listing: its node is the machine's.
        place.kernel_name = device;
        place.device = device;
        struct stat st;
        if (stat(("/dev/block/" + device).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            if (const BlockDevice *found = device_numbered(machine_devices_, st.st_rdev)) {
                place.disk = found->disk;
                place.number = found->number;
                place.start = found->start;
            }
            place.mount_points = mount_points_of(mounts_, st.st_rdev);
        }
        return place;
    }
    for (const Entry &entry : entries_) {
        if (entry.node != device)
            continue;
        // The tool's own nodes go with it: no name to reach the partition
        // by afterwards.
        const bool own_node =
            entry.kind == Entry::Kind::kStretch || entry.kind == Entry::Kind::kImageFile;
        place.kernel_name = own_node ? "" : entry.node;
        place.device = own_node ? "" : entry.node;
        place.disk = entry.disk;
        place.overlaps = entry.overlaps;
        place.number = entry.number;
        place.start = entry.start;
        place.type = entry.type;
        if (entry.device != 0)
            place.mount_points = mount_points_of(mounts_, entry.device);
    }
    return place;
}

void ImageMode::in_parts(const std::function<void()> &visit)
{
    if (!private_root()) {
        visit();
        return;
    }
    std::vector<const Entry *> part;
    auto flush = [&] {
        std::string why = root_.set_listing(listing_of(part));
        if (!why.empty())
            throw Failure("cannot make a private root for the partitions: " + why);
        visit();
        part.clear();
    };
    for (const Entry &entry : entries_) {
        if (!entry.listed)
            continue;
        part.push_back(&entry);
        if (!library_reads_whole(part.size(), listing_of(part).size())) {
            part.pop_back();
            flush();
            part.push_back(&entry);
        }
    }
    if (!part.empty() || entries_.empty())
        flush();
}

}  // namespace varnel::tool
