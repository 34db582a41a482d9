// SPDX-License-Identifier: Apache-2.0
// A root of its own for a device's fixed paths, on a host: a private mount
// namespace (inside a user namespace when not root) whose root is a new
// tmpfs, entered with chroot, in which /proc/partitions, /dev/block, /sbin
// and /system/bin are the program's and never the host's. The host's /usr
// and /etc are there read-only, with the real /proc (its listing covered)
// and the basic /dev nodes, so that programs run as they do outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace varnel::host {

// Who the process is on the machine itself, as it was before any root of
// its own was entered.
struct MachineIdentity {
    uid_t uid = 0;
    // Root of the machine's own user namespace: loop devices and device
    // nodes can be had.
    bool root = false;
};
const MachineIdentity &machine_identity();

// Makes every mount of the process's mount namespace private, so that
// nothing mounted in it reaches another namespace; call it in a namespace
// of the process's own (unshare(CLONE_NEWNS)). In a plain chroot "/" is a
// folder inside a mount whose root lies above it, out of sight, and the
// kernel changes propagation only at a mount's root; a bind of "/" onto
// itself would itself propagate to the machine's namespace. So the process
// climbs, for the moment, to the namespace's own root (chroot() into a
// folder of "/" leaves the working folder outside the new root, and ".."
// from there is no longer stopped), makes that private with all below it,
// and goes back into its chroot. "" on success, otherwise why not.
std::string make_namespace_private();

class DeviceRoot {
public:
    DeviceRoot() = default;
    DeviceRoot(const DeviceRoot &) = delete;
    DeviceRoot &operator=(const DeviceRoot &) = delete;
    // Goes back to the root it was entered from; the mounts go with the
    // namespace when the process leaves it. Roots follow one another but do
    // not nest: one made inside another cannot return to it.
    ~DeviceRoot();

    // Enters, with each of `shared` (host directories) at its own path,
    // read-only, and each of `writable` as it is. The new root has empty
    // /dev/block, /sbin, /system/bin, /images and /fuse, and a /tmp, of its
    // own. "" on success, otherwise why it cannot be made here.
    std::string enter(const std::vector<std::string> &shared = {},
                      const std::vector<std::string> &writable = {});
    bool entered() const { return entered_; }
    // Goes back to the root it was entered from but stays in the namespace,
    // and detaches the new root with what is mounted in it, except the
    // mounts at `carried` (absolute paths), which are moved to the same
    // paths of the old root: give their folders to enter() as `shared`, so
    // that the new root covers none of them. "" on success, otherwise why
    // not.
    std::string leave(const std::vector<std::string> &carried = {});
    // Whether the process had root before entering (in a user namespace it
    // is root only there: no loop devices, no device nodes).
    bool real_root() const { return real_root_; }

    // The text read at /proc/partitions.
    std::string set_listing(std::string_view text);
    // /proc/partitions can no longer be opened (a socket is mounted over it).
    std::string make_listing_unopenable();

private:
    // A folder of the machine's, bound into the new root at its own path.
    struct Share {
        std::string path;
        UniqueFd fd;
        bool read_only;
    };
    std::string build(const std::string &root, const std::vector<Share> &shares);

    bool entered_ = false;
    bool real_root_ = false;
    UniqueFd old_root_;
    UniqueFd old_cwd_;
    // Where the new root is mounted, in the old root.
    std::string mount_point_;
};

}  // namespace varnel::host
