// SPDX-License-Identifier: Apache-2.0
#include "commands/super_partition.h"

#include <fcntl.h>

#include "devices/partition_table.h"
#include "devices/safety.h"
#include "failure.h"

namespace varnel::tool {

SuperPartition::SuperPartition(const Invocation &invocation, bool writing)
    : images_(invocation.images, invocation.wait)
{
    images_.open(kSuper, writing, writing);
    physical_ = images_.physical_names();
    images_.enter({});
    const Partition partition = find_partition(kSuper);
    if (writing)
        check_safe_to_write(partition, invocation.force);
    owner_ = images_.own(partition.device, kSuper, writing);
    // An image file, a disk's stretch on its loop device, or a disk
    // device's partition opened for writing are the images' own
    // descriptors; the machine's partitions, and a disk device's read,
    // are reached at their nodes.
    int fd = images_.active() ? images_.target_descriptor() : -1;
    if (fd < 0) {
        const std::string node = "/dev/block/" + partition.device;
        node_.reset(open(node.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC));
        if (!node_)
            throw Failure(with_errno("cannot open " + std::string(kSuper) + " (" + node + ")" +
                                     (writing ? " for writing" : "")));
        fd = node_.get();
    }
    store_.emplace(fd, 0, partition.size, kSuper, kSuper);
}

}  // namespace varnel::tool
