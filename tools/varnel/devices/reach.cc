// SPDX-License-Identifier: Apache-2.0
#include "devices/reach.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "base/unique_fd.h"
#include "devices/sys_block.h"
#include "failure.h"

namespace varnel::tool {
namespace {

// The kernel refuses a loop device over itself; no machine stacks devices
// deeper than this.
constexpr size_t kDeepest = 16;
// As the kernel follows symbolic links.
constexpr int kMostLinks = 40;

// Neither a file nor a block device, so it shares bytes with nothing: a destination that does not
// exist yet passes every comparison.
Reach nothing_at(const std::string &what)
{
    Reach reach;
    reach.what = what;
    return reach;
}

// The length of `length` bytes from `offset` within the first `limit`
// bytes of something (UINT64_MAX for no limit).
uint64_t within(uint64_t limit, uint64_t offset, uint64_t length)
{
    return offset >= limit ? 0 : std::min(length, limit - offset);
}

void add_layer(Reach *reach, Layer layer)
{
    layer.in_file_system =
        layer.via == Layer::Via::kFileSystem || reach->layers.back().in_file_system;
    reach->layers.push_back(std::move(layer));
}

void follow_block(Reach *reach, int fd);

// What the file (or the folder of a name) last in `reach` lies on: the
// device of its file system, where that is a block device, wholly (no one
// tells where in it the file's bytes are).
void follow_file_system(Reach *reach)
{
    const dev_t device = reach->layers.back().device;
    if (reach->layers.size() >= kDeepest || major(device) == 0)
        return;
    std::string path;
    const UniqueFd node = open_machine_node(device, &path);
    if (!node && !sys_block_device(device))
        return;
    Layer under;
    under.kind = Layer::Kind::kBlock;
    under.via = Layer::Via::kFileSystem;
    under.device = device;
    add_layer(reach, under);
    follow_block(reach, node.get());
}

// What the block device last in `reach`, open as `fd` (or -1 where it
// could not be), lies on: a partition its disk's stretch, a loop device
// the file or device behind it.
void follow_block(Reach *reach, int fd)
{
    if (reach->layers.size() >= kDeepest)
        return;
    const Layer here = reach->layers.back();
    if (const dev_t disk = sys_disk_of(here.device)) {
        Layer under;
        under.kind = Layer::Kind::kBlock;
        under.via = Layer::Via::kDisk;
        under.device = disk;
        if (const std::optional<SysStretch> stretch = sys_partition_stretch(here.device)) {
            under.offset = stretch_end(stretch->start, here.offset);
            under.length = within(stretch->size, here.offset, here.length);
        }
        add_layer(reach, under);
        // Asked of a partition, a loop device answers with its disk's status.
        std::string path;
        const UniqueFd node = open_machine_node(disk, &path);
        follow_block(reach, node ? node.get() : fd);
        return;
    }
    loop_info64 info{};
    if (fd < 0 || ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return;
    Layer under;
    under.via = Layer::Via::kLoop;
    under.offset = stretch_end(info.lo_offset, here.offset);
    under.length =
        within(info.lo_sizelimit == 0 ? UINT64_MAX : info.lo_sizelimit, here.offset, here.length);
    if (info.lo_rdevice != 0) {
        // Over a block device: the kernel tells the node it was given (a
        // file of devtmpfs) and the device's number, which is what counts.
        under.kind = Layer::Kind::kBlock;
        under.device = static_cast<dev_t>(info.lo_rdevice);
        add_layer(reach, under);
        std::string path;
        const UniqueFd node = open_machine_node(under.device, &path);
        follow_block(reach, node.get());
        return;
    }
    under.kind = Layer::Kind::kFile;
    under.device = static_cast<dev_t>(info.lo_device);
    under.inode = static_cast<ino_t>(info.lo_inode);
    under.name.assign(reinterpret_cast<const char *>(info.lo_file_name),
                      strnlen(reinterpret_cast<const char *>(info.lo_file_name), LO_NAME_SIZE));
    add_layer(reach, under);
    follow_file_system(reach);
}

Reach reach_of_stat(const struct stat &st, int fd, const std::string &what)
{
    Reach reach = nothing_at(what);
    Layer named;
    if (S_ISREG(st.st_mode)) {
        named.kind = Layer::Kind::kFile;
        named.device = st.st_dev;
        named.inode = st.st_ino;
        reach.layers.push_back(named);
        follow_file_system(&reach);
    } else if (S_ISBLK(st.st_mode)) {
        named.kind = Layer::Kind::kBlock;
        named.device = st.st_rdev;
        reach.layers.push_back(named);
        follow_block(&reach, fd);
    }
    return reach;
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A path that names nothing yet, as the name it would make: a link to
// nothing is followed to what it names, as making the file follows it.
// Nothing where the folder is not there either.
Reach reach_of_name(std::string path, const std::string &what)
{
    for (int links = 0;; links++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            break;
        if (!S_ISLNK(st.st_mode) || links == kMostLinks)
            return nothing_at(what);
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof(target));
        if (n <= 0 || static_cast<size_t>(n) == sizeof(target))
            return nothing_at(what);
        const std::string to(target, static_cast<size_t>(n));
        path = to[0] == '/' ? to : folder_of(path) + "/" + to;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    struct stat folder;
    if (name.empty() || name == "." || name == ".." ||
        stat(folder_of(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return nothing_at(what);
    Reach reach = nothing_at(what);
    Layer named;
    named.kind = Layer::Kind::kName;
    named.device = folder.st_dev;
    named.inode = folder.st_ino;
    named.name = name;
    reach.layers.push_back(named);
    follow_file_system(&reach);
    return reach;
}

bool layers_meet(const Layer &a, const Layer &b)
{
    if (a.kind != b.kind || a.device != b.device || (a.in_file_system && b.in_file_system))
        return false;
    if (a.kind == Layer::Kind::kName)
        return a.inode == b.inode && a.name == b.name;
    return (a.kind == Layer::Kind::kBlock || a.inode == b.inode) &&
           a.offset < stretch_end(b.offset, b.length) && b.offset < stretch_end(a.offset, a.length);
}

// The first layers of `a` and `b` that share a byte, top ones first.
std::optional<std::pair<size_t, size_t>> meeting(const Reach &a, const Reach &b)
{
    for (size_t i = 0; i < a.layers.size(); i++) {
        for (size_t j = 0; j < b.layers.size(); j++) {
            if (layers_meet(a.layers[i], b.layers[j]))
                return std::make_pair(i, j);
        }
    }
    return std::nullopt;
}

bool through_file_system(const Reach &reach, size_t down_to)
{
    for (size_t k = 1; k <= down_to; k++) {
        if (reach.layers[k].via == Layer::Via::kFileSystem)
            return true;
    }
    return false;
}

// How `written` is `other`, where they meet at written's layer `i` and
// other's layer `j`: " is a loop device over ", in the messages' words.
std::string relation(const Reach &written, size_t i, const Reach &other, size_t j)
{
    if (i == 0 && j == 0)
        return " is ";
    const bool written_fs = through_file_system(written, i);
    const bool other_fs = through_file_system(other, j);
    if (j == 0) {
        if (written_fs)
            return " is on a file system that lives on ";
        return written.layers[1].via == Layer::Via::kLoop ? " is a loop device over "
                                                          : " is a partition of ";
    }
    if (i == 0) {
        if (other_fs)
            return " holds the file system of ";
        if (other.layers[1].via == Layer::Via::kLoop)
            return written.block() ? " is the device behind " : " is the file behind ";
        return " is the disk of ";
    }
    if (written_fs)
        return " is on a file system that shares bytes with ";
    return other_fs ? " shares bytes with the file system of " : " shares bytes with ";
}

}  // namespace

Reach reach_of(int fd, const std::string &what)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw Failure(with_errno("cannot tell what " + what + " is"));
    return reach_of_stat(st, fd, what);
}

Reach reach_of_path(const std::string &path, const std::string &what, int standard)
{
    if (path == "-") {
        if (standard < 0)
            return nothing_at(what);
        Reach reach = reach_of(standard, what);
        reach.path = "/proc/self/fd/" + std::to_string(standard);
        return reach;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw Failure(with_errno("cannot tell what " + what + " is"));
        Reach reach = reach_of_name(path, what);
        reach.path = path;
        return reach;
    }
    // A loop device tells its file only through an open descriptor; opening
    // a device only to read its status writes nothing.
    UniqueFd fd;
    if (S_ISBLK(st.st_mode))
        fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Reach reach = reach_of_stat(st, fd ? fd.get() : -1, what);
    reach.path = path;
    return reach;
}

// Stops at the largest value instead of wrapping: offset 4096 with length UINT64_MAX would
// otherwise end at 4095, and the overlap test would miss nearly all of it.
uint64_t stretch_end(uint64_t offset, uint64_t length)
{
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

Reach stretch_of(const Reach &whole, uint64_t offset, uint64_t length, const std::string &what)
{
    Reach part = whole;
    part.what = what;
    // Each layer down to a file system holds the bytes of the one above at
    // an offset of its own, one for one; what a file system lives on holds
    // them somewhere, as it holds the whole.
    for (Layer &layer : part.layers) {
        if (layer.in_file_system)
            break;
        layer.offset = stretch_end(layer.offset, offset);
        layer.length = within(layer.length, offset, length);
    }
    return part;
}

Reach without_file_systems(Reach reach)
{
    reach.layers.erase(std::find_if(reach.layers.begin(), reach.layers.end(),
                                    [](const Layer &layer) { return layer.in_file_system; }),
                       reach.layers.end());
    return reach;
}

bool same_place(const Reach &a, const Reach &b) { return meeting(a, b).has_value(); }

void refuse_same_place(const Reach &written, const std::vector<Reach> &others,
                       const std::string &consequence)
{
    for (const Reach &other : others) {
        if (const auto met = meeting(written, other))
            throw Failure(written.what + relation(written, met->first, other, met->second) +
                          other.what + ": " + consequence);
    }
}

}  // namespace varnel::tool
