// SPDX-License-Identifier: Apache-2.0
// A command's destinations are never its own partitions, images or disks,
// and an image is never written onto the partition it comes from: names
// are compared by what they are (devices/reach.h), so that another
// spelling of the same file or device is caught as well.
#pragma once

#include <string>
#include <vector>

#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "devices/reach.h"

namespace varnel::tool {

// What the file a command writes at `path` is ("-" is standard output),
// named `what`, taken before any root of the tool's own is entered.
Reach destination_reach(const std::string &path, const std::string &what);

// Throws Failure where one of `destinations` is one of the images or disks
// given, or another of them. Before anything is opened for writing.
void refuse_own_images(const std::vector<Reach> &destinations, const ImageMode &images);

// Throws Failure where one of `destinations` is a block device the running
// system uses (devices/safety.h). Before entering a root of the tool's own.
void check_block_destinations(const std::vector<Reach> &destinations);

// Throws Failure where one of `destinations` is the partition `name`, at
// /dev/block/`kernel_name` in the root the command runs in; before
// anything is written.
void refuse_own_partition(const std::vector<Reach> &destinations, const std::string &name,
                          const std::string &kernel_name);
inline void refuse_own_partition(const std::vector<Reach> &destinations, const Partition &partition)
{
    refuse_own_partition(destinations, partition.name, partition.device);
}

// What the SOURCEs of write are, standard input's descriptor for "-".
std::vector<Reach> source_reaches(const std::vector<std::string> &paths);

// Throws Failure where `partition` is one of `sources` or lies in one.
void refuse_writing_from_itself(const Partition &partition, const std::vector<Reach> &sources);

}  // namespace varnel::tool
