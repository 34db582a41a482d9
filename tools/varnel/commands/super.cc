// SPDX-License-Identifier: Apache-2.0
// varnel super create NAME SIZE, resize NAME SIZE, delete NAME, update
// FILE and init: the command line's part; the work is super_changes.h's.
#include <string>

#include "commands/commands.h"
#include "commands/super_changes.h"
#include "commands/super_partition.h"
#include "failure.h"
#include "files/input_file.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

// The limit is handed to read_small_file and the size tested again here, so what is returned is
// never longer than kLargestEmptyImage; a file of exactly that many bytes is still taken.
std::string read_empty_form(const std::string &path)
{
    std::string bytes = read_small_file(path, kLargestEmptyImage);
    if (bytes.size() > kLargestEmptyImage)
        throw Failure(escaped(input_name(path)) + " is larger than " +
                      std::to_string(kLargestEmptyImage) +
                      " bytes: no image of the empty form (super_empty.img) is that large; "
                      "nothing written");
    return bytes;
}

// Only carries the values over, in the order given, and judges none of them: a request that cannot
// be met is refused later, when init_super builds the layout from it.
logical::InitRequest init_request(const SuperRequest &given)
{
    logical::InitRequest request;
    request.metadata_max_size = given.metadata_size;
    request.slot_count = given.slot_count;
    request.alignment = given.alignment;
    // These entries are filled by position, here and for the partitions below, so the order of the
    // values has to follow the order of the fields in logical's types.
    for (const LogicalGroupGiven &group : given.groups)
        request.groups.push_back({group.name, 0, group.maximum_size});
    for (const LogicalPartitionGiven &partition : given.partitions)
        request.partitions.push_back(
            {partition.name, partition.size, partition.group, partition.readonly});
    return request;
}

}  // namespace

int run_super_change(const Invocation &invocation)
{
    const SuperRequest &request = invocation.super;
    const LogicalPartitionGiven &given = request.partition;
    // Read before the partitions' root is entered, where the machine's
    // files are no longer seen, and checked before super is opened.
    std::string image;
    if (invocation.command == CommandId::kSuperUpdate)
        image = read_empty_form(request.image);

    // Opened for writing, with the lock and the checks that go with it, before any change is
    // worked out. It has to outlive `store`, which is a reference into it.
    SuperPartition super(invocation, true);
    const logical::SuperStore &store = super.store();
    SuperChange change;
    switch (invocation.command) {
    case CommandId::kSuperCreate:
        change =
            create_logical_partition(store, {given.name, given.size, given.group, given.readonly},
                                     super.physical_names(), request.slot);
        break;
    case CommandId::kSuperResize:
        change = resize_logical_partition(store, given.name, given.size, request.slot);
        break;
    case CommandId::kSuperDelete:
        change = delete_logical_partition(store, given.name, request.slot);
        break;
    case CommandId::kSuperUpdate:
        // The name is escaped here because update_super puts it into its refusals and its summary
        // as it stands.
        change = update_super(store, image, escaped(input_name(request.image)), request.wipe);
        break;
    case CommandId::kSuperInit:
        change = init_super(store, init_request(request), invocation.force);
        break;
    default:
        throw Failure("not a change of super's metadata");
    }
    // Reached only when the change has been written: a refusal or a failed write leaves by
    // exception, so no summary is told for it and 0 is not returned.
    tell_super_change(change);
    return 0;
}

}  // namespace varnel::tool
