// SPDX-License-Identifier: Apache-2.0
#include "devices/sys_block.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/unique_fd.h"

namespace varnel::tool {
namespace {

// Answers questions about block devices by turning a device number into a folder name such as
// "8:1" and reading small files below an open /sys/dev/block, and finds device nodes below an open
// /dev. The descriptors are opened once at start-up and shared by the lookups, which use relative
// paths, so a later change of root does not redirect them. Where a folder could not be opened,
// lookups through it fail as for a missing file, and callers get 0, "", false or none. Opening a
// node joins both sides: the name comes from sysfs, and the node's own number is checked before it
// is opened.
struct MachineFolders {
    UniqueFd root;
    UniqueFd dev;
    UniqueFd sys_block;
};

const MachineFolders &machine_folders()
{
    // A function's static is made at its first call, so the folders are there even if another
    // file's start-up code asks for them before the reference below is set.
    static const MachineFolders folders = [] {
        MachineFolders f;
        f.root.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        f.dev.reset(open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC));
        f.sys_block.reset(open("/sys/dev/block", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return f;
    }();
    return folders;
}
// Taken as the process starts, before any command enters a root of its own.
[[maybe_unused]] const MachineFolders &taken_at_start = machine_folders();

std::string numbers(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A small file of /sys/dev/block, read whole (a path, at most); "" where
// there is none.
std::string read_sys(const std::string &path)
{
    UniqueFd fd(openat(machine_folders().sys_block.get(), path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    char text[PATH_MAX + 64];
    ssize_t n = read(fd.get(), text, sizeof(text));
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

// A number in a file of /sys/dev/block, or none.
std::optional<uint64_t> read_sys_number(const std::string &path)
{
    // strtoull reports overflow only through errno, which is why errno is cleared first. It stops
    // at the newline that ends the file, so trailing text is no error.
    const std::string text = read_sys(path);
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || errno != 0)
        return std::nullopt;
    return value;
}

// The device number in a "dev" file ("8:1"), or 0.
dev_t read_dev(const std::string &path)
{
    unsigned int major_number = 0, minor_number = 0;
    if (std::sscanf(read_sys(path).c_str(), "%u:%u", &major_number, &minor_number) != 2)
        return 0;
    return makedev(major_number, minor_number);
}

bool is_node_of(int dir, const std::string &path, dev_t device)
{
    struct stat st;
    // Flags of 0 follow symbolic links, so a link to the node counts as well. st_rdev is the
    // number the node stands for; st_dev would be that of the file system holding it.
    return fstatat(dir, path.c_str(), &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
}

// A partition's folder lies in its disk's, and says its number.
bool is_partition(const std::string &folder)
{
    return faccessat(machine_folders().sys_block.get(), (folder + "/partition").c_str(), F_OK, 0) ==
           0;
}

}  // namespace

dev_t sys_disk_of(dev_t device)
{
    const std::string folder = numbers(device);
    // The numbered entry is a link into the device tree, so ".." is taken from the folder it leads
    // to: for partition 8:1 of disk 8:0, "8:1/../dev" reads "8:0".
    return is_partition(folder) ? read_dev(folder + "/../dev") : 0;
}

std::vector<dev_t> sys_partitions_of(dev_t disk)
{
    std::vector<dev_t> partitions;
    const std::string folder = numbers(disk);
    UniqueFd fd(openat(machine_folders().sys_block.get(), folder.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The listing owns the descriptor once it is made, not before.
    DIR *dir = fd ? fdopendir(fd.get()) : nullptr;
    if (!dir)
        return partitions;
    (void)fd.release();
    while (dirent *entry = readdir(dir)) {
        const std::string child = folder + "/" + entry->d_name;
        // The disk's folder also holds entries such as "queue", which have no "partition" file and
        // are passed over.
        if (entry->d_name[0] == '.' || !is_partition(child))
            continue;
        if (dev_t part = read_dev(child + "/dev"))
            partitions.push_back(part);
    }
    closedir(dir);
    return partitions;
}

std::string sys_node_name(dev_t device)
{
    const std::string uevent = read_sys(numbers(device) + "/uevent");
    const size_t at = uevent.find("DEVNAME=");
    if (at == std::string::npos)
        return "";
    // 8 is the length of "DEVNAME=". With "DEVNAME=" at 16 and the newline at 28, 4 characters are
    // taken: "sda1". Without a newline the length is far too large, and substr stops at the end of
    // the text.
    return uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
}

bool sys_block_device(dev_t device)
{
    return major(device) != 0 &&
           faccessat(machine_folders().sys_block.get(), numbers(device).c_str(), F_OK, 0) == 0;
}

std::optional<SysStretch> sys_partition_stretch(dev_t device)
{
    // The kernel counts both in sectors of 512 bytes, whatever the disk's.
    constexpr uint64_t kSector = 512;
    const std::string folder = numbers(device);
    const std::optional<uint64_t> start = read_sys_number(folder + "/start");
    const std::optional<uint64_t> size = read_sys_number(folder + "/size");
    // Tested before the multiplication, which would otherwise wrap round to a small, plausible
    // number. A start of 2048 sectors becomes 1048576 bytes.
    if (!start || !size || *start > UINT64_MAX / kSector || *size > UINT64_MAX / kSector)
        return std::nullopt;
    return SysStretch{*start * kSector, *size * kSector};
}

std::string sys_loop_backing_file(dev_t loop)
{
    // The kernel ends the path with one newline, and just that one is dropped.
    std::string path = read_sys(numbers(loop) + "/loop/backing_file");
    if (!path.empty() && path.back() == '\n')
        path.pop_back();
    return path;
}

uint64_t sys_queue_number(dev_t device, const std::string &attribute)
{
    // The queue folder belongs to the disk, so a partition is first traded for its disk;
    // sys_disk_of gives 0 for a whole disk, which is then used itself.
    const dev_t disk = sys_disk_of(device);
    return read_sys_number(numbers(disk ? disk : device) + "/queue/" + attribute).value_or(0);
}

int machine_dev_folder() { return machine_folders().dev.get(); }

int machine_root_folder() { return machine_folders().root.get(); }

UniqueFd open_machine_node(dev_t device, std::string *path)
{
    const int dev = machine_dev_folder();
    if (dev < 0)
        return UniqueFd();
    const std::string name = sys_node_name(device);
    std::string found;
    // The name may hold a folder, but one with ".." could lead out of /dev and is not used. The
    // number is compared too, since a node of that name may stand for another device.
    if (!name.empty() && name.find("..") == std::string::npos && is_node_of(dev, name, device))
        found = name;
    for (const char *folder : {".", "block"}) {
        if (!found.empty())
            break;
        // Opened anew because an O_PATH descriptor, as `dev` is, cannot be listed.
        UniqueFd fd(openat(dev, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The listing owns the descriptor once it is made, not before.
        DIR *listing = fd ? fdopendir(fd.get()) : nullptr;
        if (!listing)
            continue;
        (void)fd.release();
        while (dirent *entry = readdir(listing)) {
            const std::string candidate = std::string(folder) + "/" + entry->d_name;
            if (entry->d_name[0] != '.' && is_node_of(dev, candidate, device)) {
                found = candidate;
                break;
            }
        }
        closedir(listing);
    }
    // `path` is left as it was here. Further down it is set before the open, so it also names a
    // node that then fails to open.
    if (found.empty())
        return UniqueFd();
    *path = "/dev/" + (found.rfind("./", 0) == 0 ? found.substr(2) : found);
    // Opened only to be locked or asked: no writer's close makes udev look
    // at the disk again.
    return UniqueFd(openat(dev, found.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace varnel::tool
