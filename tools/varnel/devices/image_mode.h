// SPDX-License-Identifier: Apache-2.0
// Image files, disks and the machine's partitions as the library finds them.
// The library works on fixed paths (/proc/partitions, /dev/block/<kernel
// name>, the mke2fs programs), so the tool makes those paths its own where
// the library could not find a partition by name otherwise: it enters a
// private mount namespace (in a user namespace when not root) with a root of
// its own, where the listing names each partition and /dev/block holds its
// node, and the same library code runs unchanged.
//
// The root lists the images given (--image), the partitions of the disks
// given (--disk, each on a loop device of its own, or the kernel's own
// partitions of a disk device), or the machine's partitions: on a kernel
// that lists no partition names, named from PARTNAME or the disk's table;
// on one that lists more than the library reads, only those the command
// names. Where the library finds every partition itself, nothing is made.
//
// Beside those physical partitions, the logical partitions inside the one
// named "super", as the current slot's metadata places them: the target of
// a command that names one (and for a program, each of one extent) is
// listed in the root as a loop device over its extent of super, bounded by
// its size, and reached by the library like any other partition.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cli/invocation.h"
#include "devices/block_devices.h"
#include "devices/disk_probe.h"
#include "devices/file_lock.h"
#include "devices/mount_table.h"
#include "devices/reach.h"
#include "host/device_root.h"
#include "host/loop_device.h"
#include "logical/model.h"

namespace varnel::tool {

// The physical partition that holds the logical partitions' metadata.
constexpr char kSuper[] = "super";

class ImageMode {
public:
    // With `wait`, a command waits for another that holds an image or disk
    // it needs (devices/file_lock.h) rather than be refused.
    explicit ImageMode(const std::vector<Image> &given, bool wait = false);
    ImageMode(const ImageMode &) = delete;
    ImageMode &operator=(const ImageMode &) = delete;
    ~ImageMode();

    // Whether images or disks are given: without, the commands work on the
    // machine's partitions.
    bool active() const { return !sources_.empty(); }
    // Whether the command runs in a root of the tool's own, once opened.
    bool private_root() const { return active() || machine_root_; }

    // Opens and checks every image and disk, before anything is made.
    // `target` (or "") is the partition the command works on, its image or
    // disk opened for writing when `write`; "" for a command that works on
    // the boot record in "misc" alone. When `lock`, the target's image or
    // disk is kept from every other run of the tool that locks it, for as
    // long as it is used (by the loop devices too, which hold the file
    // open). Throws Failure, also when `target` is none of the images' or
    // disks' partitions, or is locked already.
    void open(const std::string &target, bool write, bool lock);
    // For a program of the user's: every partition writable, every image
    // and disk locked.
    void open_for_program();
    // For the partition table: every partition, none written.
    void open_for_listing();
    // The size in bytes of the partition named `name`, once opened.
    uint64_t size(const std::string &name) const;
    // Every image file and disk given, as they are on the machine, once
    // opened: what the command's destinations must never be.
    std::vector<Reach> reached() const;
    // For a partition of the machine's, at /dev/block/`kernel_name` once
    // entered: its whole disk, and what that lies on, locked for the
    // command (devices/disk_lock.h), exclusively to write it, shared to read
    // it; held as long as what is returned. Images and disks given are
    // locked when opened (with the files behind a disk that is a loop
    // device), and nothing more is taken for them. Throws Failure where
    // another holds it. For a logical partition, whose extents were read
    // before anything was locked, super's metadata is read again once it
    // is held: Failure where they are no longer the same. Called once for
    // a partition of pieces, with the kernel name of a piece on super's
    // disk (Pieces::on_disk: a zero extent's lies on none), whose lock a
    // second call would meet.
    HeldLocks own(const std::string &kernel_name, const std::string &name, bool exclusive) const;
    // The target's descriptor, opened for writing when open() was told to:
    // for what the tool does to it itself, at the target's own offsets (an
    // image file, or the device of a disk's partition). After enter().
    int target_descriptor() const;

    struct Needs {
        // What needs the target on a loop device ("mounting"), or "".
        std::string loop_for;
        bool read_only_loop = false;
        bool mke2fs = false;
        // A folder of the machine's that the root must not be mounted over
        // (a mount point, to be reached again after leave()), or "".
        std::string keep_uncovered;
        // A program of the user's runs in the root: the machine's own
        // folders beside the system's (/home, /work, ...) are there as they
        // are.
        bool machine_folders = false;
        // With machine_folders, folders of the user's to be there too (the
        // program's, the current one), as absolute paths.
        std::vector<std::string> user_folders;
        // The target must be one block device, whole (a file system is
        // made or mounted on it): a logical partition of several extents
        // is refused, and one that holds zeros of no place in super is
        // refused for writing.
        bool one_device = false;
    };
    // Enters the private root, when there is one to enter. Throws Failure,
    // before entering when the needs cannot be met here.
    void enter(const Needs &needs);
    // Back on the machine's files, still in the private namespace, taking
    // along the mount at `mount_point` (needs.keep_uncovered): the mounts of
    // the namespace are seen only by this process and its children, and end
    // with them.
    void leave(const std::string &mount_point);

    // Where a partition lies, for the partition table: the kernel's name of
    // its device ("" for an image file), the disk it lies on ("" when none
    // is known), where it is mounted, and what else its disk's table lays
    // on its bytes (other partitions by the names they are listed under;
    // none for a partition whose table the tool does not read). `device` is
    // its node's name; it and `kernel_name` are "" where the tool made the
    // node for the command alone (a loop device over a disk file's stretch,
    // a link to an image file), gone once the tool is. Then its number on
    // the disk (0 where none is known), its first byte there, and its type
    // in the disk's table ("" where it has none or is not read).
    struct Place {
        std::string kernel_name;
        std::string disk;
        std::vector<std::string> mount_points;
        std::optional<std::vector<Overlap>> overlaps;
        std::string device;
        int number = 0;
        std::optional<uint64_t> start;
        std::string type;
    };
    // The place of the partition whose node is /dev/block/`device`.
    Place place_of(const std::string &device) const;
    // Names that more than one partition of the machine carries, on one
    // disk or several, where the tool names them (a kernel that lists no
    // names): each with the kernel's names of its partitions, the first the
    // one listed, and the others as the listing is to show them. A command
    // that names one, and a program, are refused.
    struct Other {
        std::string kernel_name;
        std::string disk;
        uint64_t size;
        std::vector<std::string> mount_points;
        int number = 0;
        std::optional<uint64_t> start;
    };
    struct NameTwice {
        std::string name;
        std::vector<std::string> kernel_names;
        std::vector<Other> others;
    };
    const std::vector<NameTwice> &listed_twice() const;
    // After enter() for listing: calls `visit` with the root listing each
    // part of the partitions in turn, each part one the library reads whole;
    // once, as it is, without a root of the tool's own.
    void in_parts(const std::function<void()> &visit);

    // The logical partitions in the physical partition "super" (an image
    // given as super, a disk's partition named super, the machine's), as
    // the metadata of the current slot places them: the slot misc's A/B
    // slot metadata says is running (current_slot(), as `slots` and
    // fastbootd read it), slot 0 without sound A/B metadata. Known once
    // opened; on a kernel that lists no partition names, once entered.
    struct LogicalPartition {
        // As commands name it: the metadata's name, with the slot's suffix
        // where it has none and carries SLOT_SUFFIXED.
        std::string name;
        std::string group;
        uint32_t attributes = 0;
        // Bytes: the sum of its extents.
        uint64_t size = 0;
        // In order; linear ones in sectors of super.
        std::vector<logical::Extent> extents;
    };
    struct LogicalPartitions {
        uint32_t slot = 0;
        std::vector<LogicalPartition> partitions;
        // Why they are not known ("" when they are): super could not be
        // read, or its metadata is damaged (the reader's message), with the
        // status a reading command exits with.
        std::string trouble;
        int trouble_status = 0;
        // Copies read in place of others: "slot 0's primary metadata:
        // ...; its backup is used".
        std::vector<std::string> notes;
        // Names that a logical partition shares with a physical one, or
        // two logical ones share: a command that names one is refused, and
        // so is a program.
        std::vector<std::string> ambiguous;
    };
    const LogicalPartitions &logical() const;

    // The pieces a logical partition the root lists is made of, in order,
    // each listed under a name of its own: for a partition of one extent
    // the one piece under the partition's own name; for one of several, a
    // piece for each extent under a name the tool makes ("system_a#1",
    // "system_a#2", ... as no other listed partition is named). Each is a
    // loop device bounded by its extent: a linear extent over its sectors
    // of super; a zero extent over zeros of the tool's own, read-only, so
    // that it reads as zeros and no write reaches it. None for a physical
    // partition, and for a logical one the root does not list. Names and
    // sizes are known once opened; descriptors once entered.
    struct Piece {
        std::string name;  // as listed: find_partition(name) reaches it
        uint64_t size = 0;
        bool zeros = false;
        // The loop device, open as attached (read-only, or for writing
        // where the command writes it), for as long as this lives; -1
        // before enter().
        int descriptor = -1;
    };
    std::optional<std::vector<Piece>> pieces(const std::string &name) const;
    // The physical partitions' names, once opened and before the root is
    // entered: those of the images and disks given, or the machine's.
    std::vector<std::string> physical_names() const;

private:
    struct Source;
    struct Entry;
    struct Logical;
    // Where a physical partition's bytes lie, to be read before the root
    // is entered.
    struct Bytes;

    void open_sources(bool write_all);
    void add_disk(size_t index);
    void plan_machine();
    void name_from_tables();
    void choose_listed();
    void make_node(Entry &entry, const Needs &needs);
    std::string listing_of(const std::vector<const Entry *> &entries) const;
    const Entry &entry(const std::string &name) const;
    const Entry *find(const std::string &name) const;
    void hold_sources(bool lock_all);
    std::optional<Bytes> physical_bytes(const std::string &name, bool write) const;
    // The metadata slot of the slot that runs, as misc's A/B metadata
    // tells it: 0 without misc or sound metadata in it. Where misc cannot
    // be read, 0 with `unread` saying why.
    uint32_t metadata_slot(std::string *unread) const;
    void add_logical();
    // `slot_unread`: why misc, which tells the slot, could not be read;
    // metadata of several slots is then refused.
    LogicalPartitions read_logical(int fd, uint64_t offset, uint64_t size, uint32_t slot,
                                   const std::string &slot_unread = "") const;
    void confirm_logical() const;
    void list_logical(Bytes &super);
    void check_super_for_writing(const Bytes &super) const;
    void machine_nodes(const std::function<bool(const std::string &)> &named);
    const LogicalPartition *logical_target() const;
    void refuse_as_one_device(const std::string &doing) const;

    std::vector<Source> sources_;
    // The images and disks given, and what they lie on, once opened.
    HeldLocks locks_;
    std::vector<Entry> entries_;
    std::vector<NameTwice> listed_twice_;
    std::string target_;
    bool write_ = false;
    bool lock_ = false;
    bool for_program_ = false;
    bool for_listing_ = false;
    bool machine_root_ = false;
    bool wait_ = false;
    // The machine's kernel lists no partition names.
    bool mainline_ = false;
    std::string mke2fs_;
    std::vector<BlockDevice> machine_devices_;
    std::vector<MountedDevice> mounts_;
    UniqueFd target_node_;
    // What super holds, with the descriptors its loop devices are attached
    // over.
    std::unique_ptr<Logical> logical_;
    // Declared before the loop devices, so destroyed after them: the root
    // is left only once the devices are let go.
    host::DeviceRoot root_;
    std::vector<std::unique_ptr<host::LoopDevice>> loops_;
};

}  // namespace varnel::tool
