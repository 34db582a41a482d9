// SPDX-License-Identifier: Apache-2.0
#include "devices/safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "base/unique_fd.h"
#include "devices/duplicate_names.h"
#include "devices/listing.h"
#include "failure.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kSwaps[] = "/proc/swaps";

struct Mount {
    dev_t device;
    std::string mount_point;
    // The device its source names, where that is a block device: a file
    // system such as btrfs reports a device number of its own, not the
    // partition's.
    std::optional<dev_t> source;
};

struct Swap {
    std::string path;
    bool file;
    // Its device (a swap partition) or the device holding it (a file).
    std::optional<dev_t> device;
};

// What the running system uses, as this process saw it when it started.
struct MachineView {
    std::optional<std::vector<Mount>> mounts;
    int mounts_error = 0;
    std::optional<std::vector<Swap>> swaps;
    int swaps_error = 0;
};

// The whole of a file under /proc, or nullopt with errno.
std::optional<std::string> read_proc_file(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(chunk, static_cast<size_t>(n));
    }
}

// The kernel writes a space, a tab, a line end and a backslash in a path
// as a backslash and three octal digits.
std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        bool octal = field[i] == '\\' && i + 3 < field.size();
        int value = 0;
        for (size_t j = 1; j <= 3 && octal; j++) {
            octal = field[i + j] >= '0' && field[i + j] <= '7';
            value = value * 8 + (field[i + j] - '0');
        }
        out += octal ? static_cast<char>(value) : field[i];
        i += octal ? 3 : 0;
    }
    return out;
}

std::optional<dev_t> block_device_at(const std::string &path)
{
    struct stat st;
    if (path.starts_with("/dev/") && stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return st.st_rdev;
    return std::nullopt;
}

// "36 35 98:0 /root /mnt/point rw,noatime shared:1 - ext4 /dev/sda1 rw"
std::vector<Mount> parse_mounts(const std::string &text)
{
    std::vector<Mount> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mount_point, field, type, source;
        if (!(fields >> id >> parent >> numbers >> root >> mount_point))
            continue;
        while (fields >> field && field != "-") {
        }
        fields >> type >> source;
        unsigned major = 0, minor = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        mounts.push_back(
            {makedev(major, minor), unescape(mount_point), block_device_at(unescape(source))});
    }
    return mounts;
}

// "Filename  Type  Size  Used  Priority", then one line a swap area.
std::vector<Swap> parse_swaps(const std::string &text)
{
    std::vector<Swap> swaps;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string path, type;
        if (!(fields >> path >> type))
            continue;
        Swap swap{unescape(path), type == "file", std::nullopt};
        struct stat st;
        if (stat(swap.path.c_str(), &st) == 0 && (swap.file || S_ISBLK(st.st_mode)))
            swap.device = swap.file ? st.st_dev : st.st_rdev;
        swaps.push_back(swap);
    }
    return swaps;
}

MachineView look_at_machine()
{
    MachineView view;
    if (std::optional<std::string> text = read_proc_file(kMountInfo))
        view.mounts = parse_mounts(*text);
    else
        view.mounts_error = errno;
    if (std::optional<std::string> text = read_proc_file(kSwaps))
        view.swaps = parse_swaps(*text);
    // A kernel without swap has no such file.
    else if (errno == ENOENT)
        view.swaps.emplace();
    else
        view.swaps_error = errno;
    return view;
}

const MachineView &machine_view()
{
    static const MachineView view = look_at_machine();
    return view;
}

// Taken as the process starts, before any command enters a root of its
// own: inside one, the kernel shows only the mounts under it, / is the
// root's own, and the paths of swap areas lead elsewhere.
[[maybe_unused]] const MachineView &taken_at_start = machine_view();

class Check {
public:
    Check(const std::string &name, const std::string &kernel_name, bool force)
        : name_(name), node_("/dev/block/" + kernel_name), force_(force)
    {
    }

    void run(const std::string &kernel_name)
    {
        struct stat st;
        // A partition that is a file (as a test's) has no device number to
        // be mounted by; the library's open says what is wrong with a node
        // that cannot be reached.
        if (stat(node_.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            check_device(st.st_rdev);
        check_names(kernel_name);
    }

private:
    std::string target() const { return shown(name_) + " (" + node_ + ")"; }
    static std::string shown(const std::string &text) { return for_stream(text, stderr); }

    [[noreturn]] void never(const std::string &what) const
    {
        throw Failure(target() + " " + what + ": varnel does not write it, even with --force");
    }

    // Refused, or with --force told and let pass.
    void unless_forced(const std::string &what, const std::string &advice) const
    {
        if (!force_)
            throw Failure(what + ": " + advice + ", or give --force to write it all the same");
        std::fprintf(stderr, "varnel: %s; writing it all the same (--force)\n", what.c_str());
    }

    // Refused unless forced when it cannot be told.
    template <typename T>
    const std::vector<T> &known(const std::optional<std::vector<T>> &list, int error,
                                const char *path, const char *what) const
    {
        static const std::vector<T> none;
        if (list)
            return *list;
        errno = error;
        unless_forced(with_errno(target() + ": cannot tell " + what + ": " + path), "mount /proc");
        return none;
    }

    void check_device(dev_t device) const
    {
        const MachineView &view = machine_view();
        std::vector<const Mount *> on;
        for (const Mount &mount :
             known(view.mounts, view.mounts_error, kMountInfo, "where it is mounted")) {
            if (mount.device == device || mount.source == device)
                on.push_back(&mount);
        }
        for (const Mount *mount : on) {
            if (mount->mount_point == "/")
                never("holds the running system's root file system, mounted on /");
        }
        for (const Swap &swap : known(view.swaps, view.swaps_error, kSwaps, "whether it is swap")) {
            if (swap.device != device)
                continue;
            if (swap.file)
                never("holds " + shown(swap.path) + ", a swap file in use (" + kSwaps + ")");
            never("is in use as swap (" + shown(swap.path) + " in " + kSwaps + ")");
        }
        if (!on.empty()) {
            std::string where = "is mounted on " + shown(on.front()->mount_point);
            if (on.size() > 1)
                where += " (and " + std::to_string(on.size() - 1) + " more)";
            unless_forced(target() + " " + where, "unmount it first");
            return;
        }
        // Exclusive opens fail while anyone else holds the device so: a
        // mount in a namespace not seen here, or a device built over it.
        UniqueFd probe(open(node_.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
        if (!probe && errno == EBUSY)
            unless_forced(target() + " is in use by the kernel (mounted in another mount "
                                     "namespace, or under device-mapper or RAID)",
                          "stop what uses it first");
    }

    void check_names(const std::string &kernel_name) const
    {
        std::vector<ListedPartition> lines = lines_named(parse_listing(read_listing()), name_);
        if (lines.size() < 2)
            return;
        std::string devices;
        for (const ListedPartition &line : lines) {
            devices += devices.empty() ? "" : ", ";
            devices += shown(line.kernel_name);
        }
        unless_forced("the listing names " + std::to_string(lines.size()) + " partitions " +
                          shown(name_) + " (" + devices + "), and the library takes the first, " +
                          shown(kernel_name),
                      "check which is which with 'varnel partitions'");
    }

    const std::string &name_;
    std::string node_;
    bool force_;
};

}  // namespace

void check_safe_to_write(const std::string &name, const std::string &kernel_name, bool force)
{
    Check(name, kernel_name, force).run(kernel_name);
}

}  // namespace varnel::tool
