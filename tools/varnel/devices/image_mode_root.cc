// SPDX-License-Identifier: Apache-2.0
// The root of the tool's own: which partitions it lists, each one's node
// under /dev/block (a loop device, a link to a descriptor, a node of the
// kernel's numbers), the listing, and the mke2fs programs where the
// library looks for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "devices/boot_record.h"
#include "devices/image_mode_records.h"
#include "devices/listing.h"
#include "devices/mke2fs_paths.h"
#include "failure.h"
#include "host/device_root.h"
#include "host/listing.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

using image_mode::say;

// Majors for the listing: the library reads them but does not use them.
constexpr int kFileMajor = 179;
constexpr int kLoopMajor = 7;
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

}  // namespace

void ImageMode::choose_listed()
{
    std::vector<const Entry *> all;
    for (const Entry &entry : entries_)
        all.push_back(&entry);
    const std::string text = listing_of(all);
    // A program on the machine is given every partition, as the machine
    // lists them (the library reads as many as it reads of the machine's
    // own listing); of images and disks given, as many as the library reads.
    if (for_listing_ || (for_program_ && !active()) ||
        library_reads_whole(all.size(), text.size())) {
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
            const std::string &wanted = target_.empty() ? std::string(kMisc) : target_;
            entry.listed = entry.name == wanted ||
                           (entry.kind == Entry::Kind::kLogical && entry.piece_of == wanted);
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
    const bool target =
        !target_.empty() && (entry.name == target_ ||
                             (entry.kind == Entry::Kind::kLogical && entry.piece_of == target_));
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
    case Entry::Kind::kStretch:
    case Entry::Kind::kLogical: {
        // Bounded by its stretch (a disk's partition, an extent of super),
        // so that nothing outside it is reached. Only the partition the
        // command works on can be written, and never the tool's own zeros.
        int backing = entry.kind == Entry::Kind::kStretch ? sources_[entry.source].fd.get()
                      : entry.zeros                       ? logical_->zeros.get()
                      : logical_->source != SIZE_MAX      ? sources_[logical_->source].fd.get()
                                                          : logical_->node.get();
        auto loop = std::make_unique<host::LoopDevice>();
        host::LoopOptions options;
        options.read_only = entry.zeros || !writes || (target && needs.read_only_loop);
        options.offset = entry.offset;
        options.size_limit = entry.size;
        // Over super's block device the loop driver reaches it with direct
        // I/O: no page cache of super's stands between an extent and the
        // device, to answer a write's read-back in the device's place and
        // copy every block once more. Where the device takes none at the
        // extent's offset (a logical block larger than its alignment), the
        // cache it is.
        options.direct_io =
            entry.kind == Entry::Kind::kLogical && !entry.zeros && logical_->source == SIZE_MAX;
        std::string why = loop->attach(backing, "/dev/block", options);
        if (!why.empty() && options.direct_io) {
            options.direct_io = false;
            loop = std::make_unique<host::LoopDevice>();
            why = loop->attach(backing, "/dev/block", options);
        }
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

    if (mainline_) {
        name_from_tables();
        add_logical();
    }
    if (needs.one_device)
        refuse_as_one_device(needs.loop_for);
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
