// SPDX-License-Identifier: Apache-2.0
#include "host/device_root.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/with_errno.h"

namespace varnel::host {
namespace {

// The root's own files, out of the way of what programs look at.
constexpr char kPrivate[] = "/.device-root";
constexpr char kListing[] = "/.device-root/partitions";
constexpr char kListingBlocker[] = "/.device-root/no-listing.sock";

bool is_prefix_dir(const std::string &dir, const std::string &path)
{
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

std::string mkdirs(const std::string &path, mode_t mode = 0755)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
                return with_errno("mkdir " + part);
        }
    }
    return "";
}

// A read-only bind keeps the flags the kernel locks on it (in a user
// namespace a remount that drops nosuid or nodev is refused).
std::string bind_mount(const std::string &from, const std::string &to, bool read_only)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return with_errno("bind " + from);
    if (!read_only)
        return "";
    struct statvfs st;
    if (statvfs(to.c_str(), &st) != 0)
        return with_errno("statvfs " + to);
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (st.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME)
        flags |= MS_NOATIME;
    if (st.f_flag & ST_NODIRATIME)
        flags |= MS_NODIRATIME;
    if (st.f_flag & ST_RELATIME)
        flags |= MS_RELATIME;
    if (mount(nullptr, to.c_str(), nullptr, flags, nullptr) != 0)
        return with_errno("remount read-only " + to);
    return "";
}

std::string bind_node(const std::string &from, const std::string &to)
{
    UniqueFd placeholder(open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (!placeholder)
        return with_errno("create " + to);
    return bind_mount(from, to, false);
}

std::string write_id_map(const char *file, const std::string &text)
{
    UniqueFd fd(open(file, O_WRONLY | O_CLOEXEC));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return with_errno(std::string("write ") + file);
    return "";
}

std::string write_text(const std::string &path, std::string_view text)
{
    UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd)
        return with_errno("create " + path);
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return with_errno("write " + path);
    return "";
}

}  // namespace

std::string make_namespace_private()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    if (errno != EINVAL)
        return with_errno("make / private");
    UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root || !cwd)
        return with_errno("make / private: / is no mount point (a plain chroot), and open /");
    const char *step_in = nullptr;
    for (const char *dir : {"/proc", "/dev", "/tmp", "/usr", "/etc", "/var"}) {
        struct stat st;
        if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            step_in = dir;
            break;
        }
    }
    if (!step_in)
        return "make / private: / is no mount point (a plain chroot), and it has no folder to "
               "step out of it by";
    std::string why;
    if (chdir("/") != 0 || chroot(step_in) != 0) {
        why = with_errno(std::string("make / private: / is no mount point (a plain chroot), and "
                                     "chroot ") +
                         step_in);
    } else {
        // ".." of the namespace's root is that root itself.
        for (int depth = 0; why.empty(); depth++) {
            struct stat here, up;
            if (stat(".", &here) != 0 || stat("..", &up) != 0) {
                why = with_errno("make / private: stat .. on the way to the namespace's root");
            } else if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) {
                if (chroot(".") != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    why = with_errno("make the namespace's root private (/ is no mount point: a "
                                     "plain chroot)");
                break;
            } else if (depth == 4096) {
                why = "make / private: the namespace's root is more than 4096 folders above /";
            } else if (chdir("..") != 0) {
                why = with_errno("make / private: climb to the namespace's root");
            }
        }
    }
    // Back to the chroot the process was in, whatever came of it.
    if ((fchdir(root.get()) != 0 || chroot(".") != 0 || fchdir(cwd.get()) != 0) && why.empty())
        why = with_errno("make / private: go back into the chroot");
    return why;
}

const MachineIdentity &machine_identity()
{
    // Taken once, before the first root is entered: inside the user
    // namespace that entering makes the process is uid 0, whatever it is on
    // the machine, and it never leaves that namespace again.
    static const MachineIdentity identity = [] {
        MachineIdentity id;
        id.uid = getuid();
        // Root of the machine's own user namespace, whose map is the whole
        // range onto itself; root of any other is root only there.
        unsigned long long inside = 1, outside = 1, count = 0;
        if (FILE *map = std::fopen("/proc/self/uid_map", "re")) {
            if (std::fscanf(map, "%llu %llu %llu", &inside, &outside, &count) != 3)
                count = 0;
            std::fclose(map);
        }
        id.root = geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295ull;
        return id;
    }();
    return identity;
}

DeviceRoot::~DeviceRoot()
{
    if (entered_ && old_root_) {
        if (fchdir(old_root_.get()) == 0 && chroot(".") == 0 && old_cwd_)
            (void)!fchdir(old_cwd_.get());
    }
}

std::string DeviceRoot::enter(const std::vector<std::string> &shared,
                              const std::vector<std::string> &writable)
{
    real_root_ = machine_identity().root;
    // The ids to map are those of the namespace the process is in now.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return with_errno("unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return with_errno("not root, and no user namespace here: unshare(CLONE_NEWUSER)");
        std::string why = write_id_map("/proc/self/setgroups", "deny");
        if (why.empty())
            why = write_id_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        if (why.empty())
            why = write_id_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        if (!why.empty())
            return why;
    }
    // Nothing mounted from here on may reach the host's namespace.
    if (std::string why = make_namespace_private(); !why.empty())
        return why;

    // The new root is mounted over a directory that the host has anyway,
    // one that holds nothing shared into the new root where there is one.
    std::string mount_point, covering;
    for (const char *candidate : {"/mnt", "/media", "/srv", "/opt", "/tmp"}) {
        struct stat st;
        if (stat(candidate, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        bool holds_shared = false;
        for (const auto *dirs : {&shared, &writable}) {
            for (const std::string &dir : *dirs)
                holds_shared |= is_prefix_dir(candidate, dir);
        }
        if (covering.empty())
            covering = candidate;
        if (holds_shared)
            continue;
        mount_point = candidate;
        break;
    }
    if (mount_point.empty())
        mount_point = covering;
    if (mount_point.empty())
        return "no directory to mount the new root on";

    // The folders to share, held open before the new root can cover one of
    // them: they are bound from their descriptors.
    std::vector<Share> shares;
    for (const auto *dirs : {&shared, &writable}) {
        for (const std::string &dir : *dirs) {
            UniqueFd fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!fd)
                return with_errno("share " + dir);
            shares.push_back({dir, std::move(fd), dirs == &shared});
        }
    }

    old_root_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    old_cwd_.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    mount_point_ = mount_point;
    std::string why = build(mount_point, shares);
    if (!why.empty())
        return why;
    if (chdir(mount_point.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
        return with_errno("chroot " + mount_point);
    entered_ = true;
    return "";
}

std::string DeviceRoot::leave(const std::vector<std::string> &carried)
{
    if (!entered_ || !old_root_)
        return "not in a root of its own";
    if (fchdir(old_root_.get()) != 0 || chroot(".") != 0)
        return with_errno("chroot back");
    entered_ = false;
    if (old_cwd_ && fchdir(old_cwd_.get()) != 0)
        return with_errno("chdir back");
    std::string why;
    for (const std::string &path : carried) {
        if (why.empty() &&
            mount((mount_point_ + path).c_str(), path.c_str(), nullptr, MS_MOVE, nullptr) != 0)
            why = with_errno("move the mount at " + path + " out of the root");
    }
    // The new root covers a directory of the old one; a lazy detach lets
    // whatever still holds a file in it keep that file.
    if (umount2(mount_point_.c_str(), MNT_DETACH) != 0 && why.empty())
        why = with_errno("detach the root at " + mount_point_);
    return why;
}

std::string DeviceRoot::build(const std::string &root, const std::vector<Share> &shares)
{
    if (mount("varnel-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return with_errno("mount tmpfs on " + root);
    std::string why;
    for (const char *dir : {"/usr", "/etc", "/proc", "/dev", "/dev/block", "/sbin", "/system",
                            "/system/bin", "/images", "/fuse", kPrivate}) {
        if (!(why = mkdirs(root + dir)).empty())
            return why;
    }
    if (!(why = mkdirs(root + "/tmp", 01777)).empty())
        return why;
    if (chmod((root + "/tmp").c_str(), 01777) != 0)
        return with_errno("chmod /tmp");

    if (!(why = bind_mount("/usr", root + "/usr", true)).empty() ||
        !(why = bind_mount("/etc", root + "/etc", true)).empty())
        return why;
    // Merged /usr keeps /bin, /lib and the like as links into /usr; /sbin is
    // made the root's own either way, for the programs put there.
    for (const char *dir : {"/bin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st;
        if (lstat(dir, &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = readlink(dir, target, sizeof(target) - 1);
            if (n < 0)
                return with_errno(std::string("readlink ") + dir);
            target[n] = '\0';
            if (symlink(target, (root + dir).c_str()) != 0)
                return with_errno(std::string("symlink ") + dir);
        } else if (S_ISDIR(st.st_mode)) {
            if (!(why = mkdirs(root + dir)).empty() ||
                !(why = bind_mount(dir, root + dir, true)).empty())
                return why;
        }
    }

    for (const Share &share : shares) {
        const std::string held = "/proc/self/fd/" + std::to_string(share.fd.get());
        if (!(why = mkdirs(root + share.path)).empty() ||
            !(why = bind_mount(held, root + share.path, share.read_only)).empty())
            return why;
    }

    // The real /proc, for /proc/self and the sanitizers; its listing is
    // covered by the root's own before anything can read it.
    if (!(why = write_text(root + kListing, "")).empty())
        return why;
    if (!(why = bind_mount("/proc", root + "/proc", false)).empty() ||
        !(why = bind_mount(root + kListing, root + "/proc/partitions", false)).empty())
        return why;

    for (const char *node : {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom", "/dev/random",
                             "/dev/tty", "/dev/loop-control", "/dev/fuse"}) {
        if (access(node, F_OK) != 0)
            continue;
        if (!(why = bind_node(node, root + node)).empty())
            return why;
    }
    if (access("/dev/pts/ptmx", F_OK) == 0) {
        if (!(why = mkdirs(root + "/dev/pts")).empty() ||
            !(why = bind_mount("/dev/pts", root + "/dev/pts", false)).empty())
            return why;
        if (symlink("pts/ptmx", (root + "/dev/ptmx").c_str()) != 0)
            return with_errno("symlink /dev/ptmx");
    }
    const std::pair<const char *, const char *> links[] = {
        {"/dev/fd", "/proc/self/fd"},
        {"/dev/stdin", "/proc/self/fd/0"},
        {"/dev/stdout", "/proc/self/fd/1"},
        {"/dev/stderr", "/proc/self/fd/2"},
    };
    for (const auto &[link, target] : links) {
        if (symlink(target, (root + link).c_str()) != 0)
            return with_errno(std::string("symlink ") + link);
    }
    return "";
}

std::string DeviceRoot::make_listing_unopenable()
{
    // Opening a socket fails (ENXIO) even for root.
    UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return with_errno("socket");
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kListingBlocker);
    if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return with_errno(std::string("bind ") + kListingBlocker);
    if (mount(kListingBlocker, "/proc/partitions", nullptr, MS_BIND, nullptr) != 0)
        return with_errno("mount over /proc/partitions");
    return "";
}

std::string DeviceRoot::set_listing(std::string_view text)
{
    // Rewritten in place: the mount over /proc/partitions refers to this file.
    return write_text(kListing, text);
}

}  // namespace varnel::host
