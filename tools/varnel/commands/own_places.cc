// SPDX-License-Identifier: Apache-2.0
#include "commands/own_places.h"

#include <unistd.h>

#include "devices/safety.h"
#include "devices/sys_block.h"
#include "files/input_file.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

// Turns the names a command was given into Reach values and refuses the command where two of them
// meet. Destinations are compared with the images given, with one another and with the partition a
// command works on, and a write's target is compared with its sources. No state is kept between
// calls: each check returns or throws, so callers run them before the first byte is written.
constexpr char kNeverOwn[] =
    "a command's destination is never one of its own partitions, images or disks; nothing "
    "was written";

// The path comes from the kernel name alone. The partition's own name serves only in messages, so
// it is escaped for stderr.
Reach partition_reach(const std::string &name, const std::string &kernel_name)
{
    return reach_of_path("/dev/block/" + kernel_name, "partition " + for_stream(name, stderr));
}

}  // namespace

Reach destination_reach(const std::string &path, const std::string &what)
{
    return reach_of_path(path, what, STDOUT_FILENO);
}

void refuse_own_images(const std::vector<Reach> &destinations, const ImageMode &images)
{
    const std::vector<Reach> reached = images.reached();
    // Each destination is compared only with those before it, so that each pair is met once and
    // none is compared with itself: of three, the last is checked against the first two.
    for (size_t i = 0; i < destinations.size(); i++) {
        refuse_same_place(destinations[i], reached, kNeverOwn);
        // Two destinations of one command in one file: the second would
        // write over the first.
        const std::vector<Reach> before(destinations.begin(), destinations.begin() + i);
        refuse_same_place(destinations[i], before,
                          "each would be written over the other; nothing was written");
    }
}

void check_block_destinations(const std::vector<Reach> &destinations)
{
    for (const Reach &destination : destinations) {
        if (!destination.block())
            continue;
        // Only a device for which sys_disk_of gives 0 has its partitions handed along; for the
        // others the list is empty.
        const dev_t device = destination.device();
        check_safe_to_write_device(destination.what, destination.path, device,
                                   sys_disk_of(device) == 0 ? sys_partitions_of(device)
                                                            : std::vector<dev_t>());
    }
}

void refuse_own_partition(const std::vector<Reach> &destinations, const std::string &name,
                          const std::string &kernel_name)
{
    // Without destinations the partition's path is not even looked up.
    if (destinations.empty())
        return;
    const std::vector<Reach> target = {partition_reach(name, kernel_name)};
    for (const Reach &destination : destinations)
        refuse_same_place(destination, target, kNeverOwn);
}

std::vector<Reach> source_reaches(const std::vector<std::string> &paths)
{
    std::vector<Reach> reaches;
    for (const std::string &path : paths)
        reaches.push_back(reach_of_path(path, "SOURCE " + input_name(path), STDIN_FILENO));
    return reaches;
}

void refuse_writing_from_itself(const Partition &partition, const std::vector<Reach> &sources)
{
    refuse_same_place(partition_reach(partition.name, partition.device), sources,
                      "an image is never written onto the partition it is read from; nothing "
                      "was written");
}

}  // namespace varnel::tool
