// SPDX-License-Identifier: Apache-2.0
#include "devices/sys_block.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "base/unique_fd.h"

namespace varnel::tool {
namespace {

struct MachineFolders {
    UniqueFd dev;
    UniqueFd sys_block;
};

const MachineFolders &machine_folders()
{
    static const MachineFolders folders = [] {
        MachineFolders f;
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

// A small file of /sys/dev/block, read whole; "" where there is none.
std::string read_sys(const std::string &path)
{
    UniqueFd fd(openat(machine_folders().sys_block.get(), path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    char text[512];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

// The device number in a "dev" file ("8:1"), or 0.
dev_t read_dev(const std::string &path)
{
    unsigned int major_number = 0, minor_number = 0;
    if (std::sscanf(read_sys(path).c_str(), "%u:%u", &major_number, &minor_number) != 2)
        return 0;
    return makedev(major_number, minor_number);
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
    return uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
}

uint64_t sys_queue_number(dev_t device, const std::string &attribute)
{
    const dev_t disk = sys_disk_of(device);
    const std::string text = read_sys(numbers(disk ? disk : device) + "/queue/" + attribute);
    unsigned long long value = 0;
    return std::sscanf(text.c_str(), "%llu", &value) == 1 ? value : 0;
}

int machine_dev_folder() { return machine_folders().dev.get(); }

}  // namespace varnel::tool
