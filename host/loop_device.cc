// SPDX-License-Identifier: Apache-2.0
#include "host/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/with_errno.h"

namespace varnel::host {
namespace {

// Turns a file into a loop block device: the driver names a free number, a block node is made for
// that minor, and the device is configured through the node. The path overload only opens the file
// and passes its descriptor to the other, which does the work. Number, names and descriptor are
// stored once the driver's status has matched the request, so a failed attach leaves them as they
// were.
constexpr int kLoopMajor = 7;

}  // namespace

std::string LoopDevice::attach(const std::string &backing, const std::string &node_dir,
                               LoopOptions options)
{
    UniqueFd file(open(backing.c_str(), (options.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!file)
        return with_errno("open " + backing);
    if (options.file_name.empty()) {
        char absolute[PATH_MAX];
        if (realpath(backing.c_str(), absolute))
            options.file_name = absolute;
    }
    std::string why = attach(file.get(), node_dir, options);
    if (why.empty())
        backing_ = backing;
    return why;
}

std::string LoopDevice::attach(int backing_fd, const std::string &node_dir, LoopOptions options)
{
    int mode = options.read_only ? O_RDONLY : O_RDWR;
    UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control)
        return with_errno("open /dev/loop-control");

    // Other tests take free devices at the same time: a device handed out
    // here may be configured by another before this one is, so try again.
    for (int attempt = 0; attempt < 64; attempt++) {
        int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0)
            return with_errno("LOOP_CTL_GET_FREE");
        std::string node = node_dir + "/loop" + std::to_string(n);
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, n)) != 0)
            return with_errno("mknod " + node);
        UniqueFd dev(open(node.c_str(), mode | O_CLOEXEC));
        if (!dev) {
            std::string why = with_errno("open " + node);
            unlink(node.c_str());
            return why;
        }
        loop_config config = {};
        config.fd = static_cast<__u32>(backing_fd);
        config.block_size = options.block_size;
        config.info.lo_offset = options.offset;
        config.info.lo_sizelimit = options.size_limit;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // A name too long for the kernel's field is left out, not cut into
        // another file's.
        if (options.file_name.size() < LO_NAME_SIZE)
            std::memcpy(config.info.lo_file_name, options.file_name.data(),
                        options.file_name.size());
        if (options.read_only)
            config.info.lo_flags |= LO_FLAGS_READ_ONLY;
        if (options.direct_io)
            config.info.lo_flags |= LO_FLAGS_DIRECT_IO;
        if (ioctl(dev.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) {
                unlink(node.c_str());
                continue;
            }
            std::string why = with_errno("LOOP_CONFIGURE " + node);
            unlink(node.c_str());
            return why;
        }
        // The node was made for minor n: make sure it is loop n itself.
        loop_info64 info = {};
        if (ioctl(dev.get(), LOOP_GET_STATUS64, &info) != 0 ||
            info.lo_number != static_cast<__u32>(n))
            return "loop node " + node + " does not reach loop" + std::to_string(n);
        // A device over the wrong stretch would be the wrong partition.
        if (info.lo_offset != options.offset || info.lo_sizelimit != options.size_limit)
            return "loop" + std::to_string(n) + " does not cover the stretch asked for";
        keeper_ = std::move(dev);
        number_ = n;
        kernel_name_ = "loop" + std::to_string(n);
        node_ = node;
        return "";
    }
    return "no free loop device after many attempts";
}

}  // namespace varnel::host
