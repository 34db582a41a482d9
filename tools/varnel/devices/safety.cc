// SPDX-License-Identifier: Apache-2.0
#include "devices/safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "devices/duplicate_names.h"
#include "devices/listing.h"
#include "devices/mount_table.h"
#include "devices/proc_file.h"
#include "failure.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kSwaps[] = "/proc/swaps";

struct Swap {
    std::string path;
    bool file;
    // Its device (a swap partition) or the device holding it (a file).
    std::optional<dev_t> device;
};

// What the running system uses, as this process saw it when it started.
struct MachineView {
    std::optional<std::vector<MountedDevice>> mounts;
    int mounts_error = 0;
    std::optional<std::vector<Swap>> swaps;
    int swaps_error = 0;
};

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
        Swap swap{unescaped_proc_path(path), type == "file", std::nullopt};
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
    view.mounts = read_mounts();
    if (!view.mounts)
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
    // A device named by its node, which no --force lets pass.
    Check(const std::string &what, const std::string &node, std::vector<dev_t> partitions)
        : name_(what), node_(node), force_(false), forcible_(false),
          partitions_(std::move(partitions))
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

    void check_device_only(dev_t device) const { check_device(device); }

private:
    std::string target() const
    {
        return forcible_ ? shown(name_) + " (" + node_ + ")" : shown(name_);
    }
    static std::string shown(const std::string &text) { return for_stream(text, stderr); }

    [[noreturn]] void never(const std::string &what) const
    {
        throw Failure(target() + " " + what + ": varnel does not write it, even with --force");
    }

    // Refused, or with --force told and let pass.
    void unless_forced(const std::string &what, const std::string &advice) const
    {
        if (!forcible_)
            throw Failure(what + ": " + advice);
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
        // A whole disk is in use wherever one of its partitions is.
        std::vector<dev_t> devices = partitions_;
        devices.push_back(device);
        auto among = [&](std::optional<dev_t> d) {
            return d && std::find(devices.begin(), devices.end(), *d) != devices.end();
        };
        std::vector<const MountedDevice *> on;
        for (const MountedDevice &mount :
             known(view.mounts, view.mounts_error, kMountInfo, "where it is mounted")) {
            if (among(mount.device) || among(mount.source))
                on.push_back(&mount);
        }
        for (const MountedDevice *mount : on) {
            if (mount->mount_point == "/")
                never("holds the running system's root file system, mounted on /");
        }
        for (const Swap &swap : known(view.swaps, view.swaps_error, kSwaps, "whether it is swap")) {
            if (!among(swap.device))
                continue;
            if (swap.file)
                never("holds " + shown(swap.path) + ", a swap file in use (" + kSwaps + ")");
            never("is in use as swap (" + shown(swap.path) + " in " + kSwaps + ")");
        }
        if (!on.empty()) {
            const bool itself = on.front()->device == device || on.front()->source == device;
            std::string where = (itself ? "is mounted on " : "holds a partition mounted on ") +
                                shown(on.front()->mount_point);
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
    bool forcible_ = true;
    std::vector<dev_t> partitions_;
};

}  // namespace

void check_safe_to_write(const std::string &name, const std::string &kernel_name, bool force)
{
    Check(name, kernel_name, force).run(kernel_name);
}

void check_safe_to_write_device(const std::string &what, const std::string &node, dev_t device,
                                const std::vector<dev_t> &partitions)
{
    Check(what, node, partitions).check_device_only(device);
}

}  // namespace varnel::tool
