#include "sandbox.h"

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

#ifndef VT_BUILD_DIR
#error "VT_BUILD_DIR must name the build tree"
#endif
#ifndef VT_SOURCE_DIR
#error "VT_SOURCE_DIR must name the source tree"
#endif

namespace vt {
namespace {

constexpr char kListing[] = "/.sandbox/partitions";
constexpr char kListingBlocker[] = "/.sandbox/no-listing.sock";

std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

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
                return failure("mkdir " + part);
        }
    }
    return "";
}

// A read-only bind keeps the flags the kernel locks on it (in a user
// namespace a remount that drops nosuid or nodev is refused).
std::string bind_mount(const std::string &from, const std::string &to, bool read_only)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return failure("bind " + from);
    if (!read_only)
        return "";
    struct statvfs st;
    if (statvfs(to.c_str(), &st) != 0)
        return failure("statvfs " + to);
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
        return failure("remount read-only " + to);
    return "";
}

std::string bind_file(const std::string &from, const std::string &to)
{
    UniqueFd placeholder(open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (!placeholder)
        return failure("create " + to);
    return bind_mount(from, to, false);
}

std::string write_id_map(const char *file, const std::string &text)
{
    UniqueFd fd(open(file, O_WRONLY | O_CLOEXEC));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return failure(std::string("write ") + file);
    return "";
}

}  // namespace

Sandbox::~Sandbox()
{
    // Closing a loop device writes back what it still holds in its cache,
    // which the fault disk's server must be there to take.
    loops_.clear();
    faults_.clear();
    if (entered_ && old_root_) {
        if (fchdir(old_root_.get()) == 0 && chroot(".") == 0 && old_cwd_)
            (void)!fchdir(old_cwd_.get());
    }
}

std::string Sandbox::enter()
{
    real_root_ = geteuid() == 0;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (real_root_) {
        if (unshare(CLONE_NEWNS) != 0)
            return failure("unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return failure("not root, and no user namespace here: unshare(CLONE_NEWUSER)");
        std::string why = write_id_map("/proc/self/setgroups", "deny");
        if (why.empty())
            why = write_id_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        if (why.empty())
            why = write_id_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        if (!why.empty())
            return why;
    }
    // Nothing mounted from here on may reach the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("make / private");

    // The new root is mounted over a directory that the host has anyway and
    // that holds nothing the sandbox binds in.
    std::string mount_point;
    for (const char *candidate : {"/mnt", "/media", "/srv", "/opt", "/tmp"}) {
        struct stat st;
        if (stat(candidate, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (is_prefix_dir(candidate, VT_BUILD_DIR) || is_prefix_dir(candidate, VT_SOURCE_DIR))
            continue;
        mount_point = candidate;
        break;
    }
    if (mount_point.empty())
        return "no directory to mount the sandbox's root on";

    old_root_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    old_cwd_.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string why = build_root(mount_point);
    if (!why.empty())
        return why;
    if (chdir(mount_point.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
        return failure("chroot " + mount_point);
    entered_ = true;
    write_listing();
    return "";
}

std::string Sandbox::build_root(const std::string &root)
{
    if (mount("varnel-sandbox", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return failure("mount tmpfs on " + root);
    std::string why;
    for (const char *dir : {"/usr", "/etc", "/proc", "/dev", "/dev/block", "/sbin", "/system",
                            "/system/bin", "/images", "/fuse", "/.sandbox"}) {
        if (!(why = mkdirs(root + dir)).empty())
            return why;
    }
    if (!(why = mkdirs(root + "/tmp", 01777)).empty())
        return why;
    if (chmod((root + "/tmp").c_str(), 01777) != 0)
        return failure("chmod /tmp");

    if (!(why = bind_mount("/usr", root + "/usr", true)).empty() ||
        !(why = bind_mount("/etc", root + "/etc", true)).empty())
        return why;
    // Merged /usr keeps /bin, /lib and the like as links into /usr; /sbin is
    // made the sandbox's own either way, for the programs tests put there.
    for (const char *dir : {"/bin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st;
        if (lstat(dir, &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = readlink(dir, target, sizeof(target) - 1);
            if (n < 0)
                return failure(std::string("readlink ") + dir);
            target[n] = '\0';
            if (symlink(target, (root + dir).c_str()) != 0)
                return failure(std::string("symlink ") + dir);
        } else if (S_ISDIR(st.st_mode)) {
            if (!(why = mkdirs(root + dir)).empty() || !(why = bind_mount(dir, root + dir, true)).empty())
                return why;
        }
    }

    for (const char *dir : {VT_BUILD_DIR, VT_SOURCE_DIR}) {
        if (!(why = mkdirs(root + dir)).empty() || !(why = bind_mount(dir, root + dir, true)).empty())
            return why;
    }

    // The real /proc, for /proc/self and the sanitizers; its listing is
    // covered by the sandbox's own before anything can read it.
    write_file(root + kListing, "");
    if (!(why = bind_mount("/proc", root + "/proc", false)).empty() ||
        !(why = bind_mount(root + kListing, root + "/proc/partitions", false)).empty())
        return why;

    for (const char *node : {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom", "/dev/random",
                             "/dev/tty", "/dev/loop-control", "/dev/fuse"}) {
        if (access(node, F_OK) != 0)
            continue;
        if (!(why = bind_file(node, root + node)).empty())
            return why;
    }
    if (access("/dev/pts/ptmx", F_OK) == 0) {
        if (!(why = mkdirs(root + "/dev/pts")).empty() ||
            !(why = bind_mount("/dev/pts", root + "/dev/pts", false)).empty())
            return why;
        if (symlink("pts/ptmx", (root + "/dev/ptmx").c_str()) != 0)
            return failure("symlink /dev/ptmx");
    }
    const std::pair<const char *, const char *> links[] = {
        {"/dev/fd", "/proc/self/fd"},
        {"/dev/stdin", "/proc/self/fd/0"},
        {"/dev/stdout", "/proc/self/fd/1"},
        {"/dev/stderr", "/proc/self/fd/2"},
    };
    for (const auto &[link, target] : links) {
        if (symlink(target, (root + link).c_str()) != 0)
            return failure(std::string("symlink ") + link);
    }
    return "";
}

std::string Sandbox::loop_unavailable() const
{
    if (!real_root_)
        return "loop devices need root (running as uid " + std::to_string(getuid()) + ")";
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return "this machine has no /dev/loop-control";
    return "";
}

void Sandbox::set_listing(std::string_view text)
{
    listing_ = std::string(text);
    write_listing();
}

void Sandbox::add_listing_line(const std::string &kernel_name, const std::string &name, uint64_t blocks)
{
    if (listing_.empty())
        listing_ = "major minor  #blocks  name\n\n";
    char line[256];
    std::snprintf(line, sizeof(line), " 179 %7d %10llu %s\t", next_minor_++,
                  static_cast<unsigned long long>(blocks), kernel_name.c_str());
    listing_ += line + name + "\n";
    write_listing();
}

void Sandbox::write_listing()
{
    // Rewritten in place: the mount over /proc/partitions refers to this file.
    if (entered_)
        write_file(kListing, listing_);
}

void Sandbox::make_listing_unopenable()
{
    // Opening a socket fails (ENXIO) even for root.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0) << std::strerror(errno);
    UniqueFd sock(s);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kListingBlocker);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    ASSERT_EQ(mount(kListingBlocker, "/proc/partitions", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
}

std::string Sandbox::add_file_partition(const std::string &kernel_name, const std::string &name,
                                        uint64_t size)
{
    std::string path = "/dev/block/" + kernel_name;
    UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    add_listing_line(kernel_name, name, size / 1024);
    return path;
}

const LoopDevice &Sandbox::add_loop_partition(const std::string &name, uint64_t size,
                                              LoopOptions options)
{
    std::string backing = "/images/" + name + ".img";
    {
        UniqueFd fd(open(backing.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd) << backing << ": " << std::strerror(errno);
        EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    }
    return add_loop_partition_over(name, backing, options);
}

const LoopDevice &Sandbox::add_loop_partition_over(const std::string &name, const std::string &backing,
                                                   LoopOptions options)
{
    auto loop = std::make_unique<LoopDevice>();
    std::string why = loop->attach(backing, "/dev/block", options);
    if (!why.empty()) {
        ADD_FAILURE() << "cannot attach a loop device: " << why;
        std::abort();
    }
    struct stat st;
    stat(backing.c_str(), &st);
    add_listing_line(loop->kernel_name(), name, static_cast<uint64_t>(st.st_size) / 1024);
    loops_.push_back(std::move(loop));
    return *loops_.back();
}

FaultDisk &Sandbox::add_fault_partition(const std::string &name, uint64_t size)
{
    auto disk = std::make_unique<FaultDisk>();
    std::string dir = "/fuse/" + name;
    std::string why = mkdirs(dir);
    if (why.empty())
        why = disk->start(dir, size);
    if (!why.empty()) {
        ADD_FAILURE() << "cannot start a fault disk: " << why;
        std::abort();
    }
    faults_.push_back(std::move(disk));
    // The loop driver's own direct I/O hands the disk whole device requests
    // at once, where its buffered path would send them a page at a time.
    add_loop_partition_over(name, faults_.back()->path(), {.read_only = false, .direct_io = true});
    return *faults_.back();
}

void write_file(const std::string &path, std::string_view bytes, unsigned mode)
{
    UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode));
    ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
        << path << ": " << std::strerror(errno);
    ASSERT_EQ(fchmod(fd.get(), mode), 0);
}

std::string read_file(const std::string &path)
{
    std::string out;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    if (!fd)
        return out;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof(chunk))) > 0)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

std::string read_range(const std::string &path, uint64_t offset, size_t length)
{
    std::string out(length, '\0');
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    size_t done = 0;
    while (fd && done < length) {
        ssize_t n = pread(fd.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

void write_range(const std::string &path, uint64_t offset, std::string_view bytes)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

}  // namespace vt
