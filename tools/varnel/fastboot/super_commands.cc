// SPDX-License-Identifier: Apache-2.0
// The logical partitions' commands a client sends: update-super with the
// download of an image of the empty form, and create-, resize- and
// delete-logical-partition, each made in a child, in every metadata slot
// alike (the layout is the device's, whichever slot boots), through the
// same changes as varnel super makes (commands/super_changes.h), its notes
// and summary said as INFO.
#include <charconv>
#include <optional>
#include <string>

#include "commands/super_changes.h"
#include "commands/super_partition.h"
#include "failure.h"
#include "fastboot/tool_device.h"
#include "logical/format.h"
#include "logical/super_bytes.h"
#include "output/human_size.h"
#include "output/terminal_text.h"

namespace varnel::tool::fastboot {
namespace {

// The group a partition made by create-logical-partition joins: the
// client names none, and "default" is the one every build's metadata has.
constexpr char kDefaultGroup[] = "default";
constexpr char kWipe[] = ":wipe";
constexpr char kDownloadName[] = "the download";

// A size as the client sends it: flashall sends an image's exact size in
// decimal; by hand, the client sends the words the user typed, which may
// be hexadecimal after 0x. Nothing else, and nothing past 2^64.
std::optional<uint64_t> size_given(const std::string &text)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *first = text.data() + (hex ? 2 : 0), *last = text.data() + text.size();
    uint64_t value = 0;
    if (first == last || *first == '+' || *first == '-')
        return std::nullopt;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (error != std::errc() || end != last)
        return std::nullopt;
    return value;
}

struct NameAndSize {
    std::string name;
    uint64_t size = 0;
};

// NAME:SIZE, split at the last colon: a name may hold one, a size not.
NameAndSize name_and_size(const std::string &verb, const std::string &argument)
{
    const size_t colon = argument.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw Failure(verb + " takes NAME:SIZE, SIZE in bytes");
    const std::string size_text = argument.substr(colon + 1);
    const std::optional<uint64_t> size = size_given(size_text);
    if (!size)
        throw Failure(verb + ": '" + escaped(size_text) +
                      "' is no size: give bytes in decimal digits (or hexadecimal after 0x)");
    return {argument.substr(0, colon), *size};
}

// The metadata's name of the partition the client names `name`, as the
// partitions' facts name it in metadata slot `slot`: its own, or, for a
// slot-suffixed partition that the metadata names without a suffix, `name`
// without the slot's. A name the metadata does not hold is left as it is,
// for the change to refuse.
std::string metadata_name(const logical::SuperStore &store, uint32_t slot, const std::string &name)
{
    logical::Super super;
    try {
        super = store.read();
    } catch (const Failure &) {
        // The change reads it again, and says why it cannot.
        return name;
    }
    if (!super.has_metadata || super.slots.empty())
        return name;
    // Metadata of one slot serves whichever slot boots.
    const logical::Metadata &metadata = super.slots[slot < super.slots.size() ? slot : 0];
    if (metadata.find_partition(name))
        return name;
    const std::string suffix = logical::slot_suffix(slot < super.slots.size() ? slot : 0);
    if (name.size() <= suffix.size() || !name.ends_with(suffix))
        return name;
    const std::string base = name.substr(0, name.size() - suffix.size());
    const logical::Partition *partition = metadata.find_partition(base);
    return partition && partition->has(logical::kSlotSuffixed) ? base : name;
}

}  // namespace

Answer ToolDevice::change_super(const SuperWork &work, Replies &replies)
{
    const Invocation invocation = on_partitions(CommandId::kNone, kSuper);
    return command(
        [&] {
            SuperPartition super(invocation, true);
            tell_super_change(work(super));
            return 0;
        },
        kSuper, replies);
}

Answer ToolDevice::update_super(const std::string &argument, Replies &replies)
{
    std::string name = argument;
    const bool wipe = name.size() > std::string_view(kWipe).size() && name.ends_with(kWipe);
    if (wipe)
        name.resize(name.size() - std::string_view(kWipe).size());
    if (name != kSuper)
        throw Failure("update-super takes " + std::string(kSuper) +
                      ", the partition that holds the logical partitions' metadata (getvar "
                      "super-partition-name), not '" +
                      escaped(name) + "'");
    if (!memory_.held() || memory_.staged())
        throw Failure("nothing downloaded to update super with: the client sends "
                      "super_empty.img first");
    const uint64_t length = *memory_.held();
    // What is held is let go whatever comes of it, as after a flash.
    struct Taken {
        DownloadMemory &memory;
        ~Taken() { memory.clear(); }
    } taken{memory_};
    if (length > kLargestEmptyImage)
        throw Failure("the download holds " + human_size(length) +
                      ": no image of the empty form (super_empty.img) is that large; nothing "
                      "written");
    const int fd = memory_.fd();
    return change_super(
        [&](const SuperPartition &super) {
            const std::string image =
                logical::DescriptorBytes(fd, 0, length, kDownloadName).read_up_to(0, length);
            return varnel::tool::update_super(super.store(), image, kDownloadName, wipe);
        },
        replies);
}

Answer ToolDevice::create_logical(const std::string &argument, Replies &replies)
{
    const NameAndSize given = name_and_size("create-logical-partition", argument);
    return change_super(
        [&](const SuperPartition &super) {
            return create_logical_partition(super.store(),
                                            {given.name, given.size, kDefaultGroup, false},
                                            super.physical_names());
        },
        replies);
}

Answer ToolDevice::resize_logical(const std::string &argument, Replies &replies)
{
    const NameAndSize given = name_and_size("resize-logical-partition", argument);
    const uint32_t slot = facts().metadata_slot;
    return change_super(
        [&](const SuperPartition &super) {
            return resize_logical_partition(
                super.store(), metadata_name(super.store(), slot, given.name), given.size);
        },
        replies);
}

Answer ToolDevice::delete_logical(const std::string &name, Replies &replies)
{
    if (name.empty())
        throw Failure("delete-logical-partition takes NAME");
    const uint32_t slot = facts().metadata_slot;
    return change_super(
        [&](const SuperPartition &super) {
            return delete_logical_partition(super.store(),
                                            metadata_name(super.store(), slot, name));
        },
        replies);
}

}  // namespace varnel::tool::fastboot
