// SPDX-License-Identifier: Apache-2.0
#include "fastboot/device_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "base/unique_fd.h"
#include "devices/boot_record.h"
#include "devices/disk_probe.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "devices/slot_metadata.h"
#include "devices/sys_block.h"
#include "failure.h"
#include "fastboot/protocol.h"
#include "logical/format.h"

namespace varnel::tool::fastboot {
namespace {

// The name a partition of slot `letter` carries without its suffix, or "".
std::string slotted_base(const std::string &name, char letter)
{
    // The length test keeps size() - 2 from wrapping below zero and leaves at least one character
    // for the base: "boot_a" with 'a' gives "boot", while "_a" alone gives "".
    if (name.size() < 3 || name[name.size() - 2] != '_' || name.back() != letter)
        return "";
    return name.substr(0, name.size() - 2);
}

// parse_device_facts compares against these same words on the server's side, so a change here
// needs one there.
const char *state_name(SlotMetadataState state)
{
    switch (state) {
    case SlotMetadataState::kSound:
        return "sound";
    case SlotMetadataState::kDamaged:
        return "damaged";
    case SlotMetadataState::kNone:
        break;
    }
    return "none";
}

void add_slot_facts(const SlotMetadata &metadata, DeviceFacts *facts)
{
    auto add = [&](std::string name, std::string value) {
        facts->variables.emplace_back(std::move(name), std::move(value));
    };
    const unsigned count = metadata.slots_shown();
    add("slot-count", std::to_string(count));
    const std::optional<unsigned> current = current_slot(metadata);
    if (current)
        add("current-slot", slot_letter(*current));
    for (unsigned slot = 0; slot < count; slot++) {
        const SlotState &state = metadata.slots[slot];
        const std::string letter = slot_letter(slot);
        const bool bootable =
            state.priority > 0 && (state.successful_boot || state.tries_remaining > 0);
        add("slot-successful:" + letter, state.successful_boot ? "yes" : "no");
        add("slot-unbootable:" + letter, bootable ? "no" : "yes");
        add("slot-retry-count:" + letter, std::to_string(state.tries_remaining));
    }
}

// What the client asks before it makes a file system (format, -w) and
// gives mke2fs as the stride and stripe width to align it to: the largest
// sizes the kernel tells of the partitions' disks, so that what is aligned
// to one is aligned on each; where it tells none (image files, a disk that
// takes no discards), the library's I/O block, the unit varnel writes and
// discards in, and the kernel's sector. None without partitions.
void add_block_sizes(const std::vector<Partition> &partitions, DeviceFacts *facts)
{
    uint64_t erase = 0, logical = 0, io_block = 0;
    for (const Partition &partition : partitions) {
        io_block = std::max<uint64_t>(io_block, partition.io_block);
        struct stat st;
        if (stat(("/dev/block/" + partition.device).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        erase = std::max(erase, sys_queue_number(st.st_rdev, "discard_granularity"));
        logical = std::max(logical, sys_queue_number(st.st_rdev, "logical_block_size"));
    }
    if (partitions.empty())
        return;
    facts->variables.emplace_back("erase-block-size", hex_number(erase ? erase : io_block));
    facts->variables.emplace_back("logical-block-size", hex_number(logical ? logical : 512));
}

// The command a boot message's command field holds: text a bootloader or
// a recovery acts on, printable ASCII that ends at a NUL inside the field;
// "" for anything else, an erased field or bytes nobody wrote as a
// command (a misc that holds other data where the record would be).
std::string recorded_command(std::string_view field)
{
    const size_t end = field.find('\0');
    if (end == std::string_view::npos)
        return "";
    for (char c : field.substr(0, end)) {
        if (c < 0x20 || c > 0x7E)
            return "";
    }
    return std::string(field.substr(0, end));
}

// The file system at the start of a logical partition: of its first
// extent, where a file system's superblock lies; none for zeros.
std::string logical_type(int super, const ImageMode::LogicalPartition &partition)
{
    if (super < 0 || partition.extents.empty() ||
        partition.extents[0].kind != logical::ExtentKind::kLinear)
        return "";
    const logical::Extent &first = partition.extents[0];
    return file_system_type(super, first.physical_sector * logical::kSectorSize,
                            first.num_sectors * logical::kSectorSize);
}

// The logical partitions' facts beside the physical ones', into `names`
// too. A name that a physical partition has as well is left to its
// facts: every command that names it is refused as ambiguous.
void add_logical_facts(const ImageMode::LogicalPartitions &logical,
                       const std::vector<Partition> &partitions, std::set<std::string> *names,
                       DeviceFacts *facts)
{
    UniqueFd super;
    for (const Partition &partition : partitions) {
        if (partition.name == kSuper && !logical.partitions.empty())
            super.reset(open(("/dev/block/" + partition.device).c_str(), O_RDONLY | O_CLOEXEC));
    }
    for (const ImageMode::LogicalPartition &partition : logical.partitions) {
        if (!names->insert(partition.name).second)
            continue;
        const std::string type = logical_type(super.get(), partition);
        facts->variables.emplace_back("partition-size:" + partition.name,
                                      hex_number(partition.size));
        facts->variables.emplace_back("partition-type:" + partition.name,
                                      type.empty() ? "raw" : type);
        facts->variables.emplace_back("is-logical:" + partition.name, "yes");
    }
    facts->metadata_slot = logical.slot;
    facts->logical_trouble = logical.trouble;
}

// has-slot for each name that PART_a and PART_b carry, and for each that
// a logical partition PART_a or PART_b carries alone ("yes": a build may
// place one slot's partitions in super, and a slot-suffixed partition is
// named by the slot running); "no" for every other name.
void add_slotted(const std::set<std::string> &names, const ImageMode::LogicalPartitions &logical,
                 DeviceFacts *facts)
{
    std::set<std::string> slotted;
    for (const std::string &name : names) {
        std::string base = slotted_base(name, 'a');
        if (!base.empty() && names.count(base + "_b"))
            slotted.insert(base);
    }
    for (const ImageMode::LogicalPartition &partition : logical.partitions) {
        for (char letter : {'a', 'b'}) {
            std::string base = slotted_base(partition.name, letter);
            if (!base.empty())
                slotted.insert(base);
        }
    }
    for (const std::string &base : slotted)
        facts->variables.emplace_back("has-slot:" + base, "yes");
    for (const std::string &name : names) {
        if (!slotted.count(name))
            facts->variables.emplace_back("has-slot:" + name, "no");
    }
}

}  // namespace

std::optional<std::string> DeviceFacts::find(const std::string &name) const
{
    // Partitions that share a name each add their own variables, and the first one listed answers.
    for (const auto &[variable, value] : variables) {
        if (variable == name)
            return value;
    }
    return std::nullopt;
}

int print_device_facts(const Invocation &invocation)
{
    ImageMode images(invocation.images, invocation.wait);
    images.open_for_listing();
    images.enter({});
    const std::vector<Partition> partitions = scan_partitions();
    DeviceFacts facts;
    std::set<std::string> names;
    for (const Partition &partition : partitions)
        names.insert(partition.name);
    const Partition *misc = nullptr;
    for (const Partition &partition : partitions) {
        std::string type = file_system_type("/dev/block/" + partition.device);
        facts.variables.emplace_back("partition-size:" + partition.name,
                                     hex_number(partition.size));
        facts.variables.emplace_back("partition-type:" + partition.name,
                                     type.empty() ? "raw" : type);
        facts.variables.emplace_back("is-logical:" + partition.name, "no");
        if (partition.name == kMisc)
            misc = &partition;
    }
    add_logical_facts(images.logical(), partitions, &names, &facts);
    add_slotted(names, images.logical(), &facts);
    add_block_sizes(partitions, &facts);
    std::string block;
    try {
        if (misc)
            block = read_misc_block(misc->record);
    } catch (const Failure &failure) {
        // The partitions' facts stand without the slots'; what would write
        // "misc" reads it again, and fails there.
        std::fprintf(stderr, "varnel: %s\n", failure.what());
    }
    if (block.size() >= kSlotMetadataOffset + kSlotMetadataSize) {
        SlotMetadata metadata = read_slot_metadata(
            std::string_view(block).substr(kSlotMetadataOffset, kSlotMetadataSize));
        if (metadata.valid()) {
            facts.slot_metadata = SlotMetadataState::kSound;
            add_slot_facts(metadata, &facts);
        } else if (metadata.has_magic()) {
            facts.slot_metadata = SlotMetadataState::kDamaged;
        }
    }
    const BootRecordLayout &message = boot_layout(facts.boot_layout());
    const BootField &command = *boot_field(message, "command");
    if (block.size() >= message.offset + command.offset + command.size)
        facts.boot_command = recorded_command(
            std::string_view(block).substr(message.offset + command.offset, command.size));
    nlohmann::ordered_json out = {{"slot_metadata", state_name(facts.slot_metadata)},
                                  {"boot_command", facts.boot_command},
                                  {"metadata_slot", facts.metadata_slot},
                                  {"logical_trouble", facts.logical_trouble},
                                  {"variables", facts.variables}};
    // A name need not be UTF-8: one that is not is shown as it can be.
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

DeviceFacts parse_device_facts(const std::string &json)
{
    DeviceFacts facts;
    try {
        const nlohmann::json in = nlohmann::json::parse(json);
        const std::string state = in.at("slot_metadata").get<std::string>();
        facts.slot_metadata = state == "sound"     ? SlotMetadataState::kSound
                              : state == "damaged" ? SlotMetadataState::kDamaged
                                                   : SlotMetadataState::kNone;
        facts.boot_command = in.at("boot_command").get<std::string>();
        facts.metadata_slot = in.at("metadata_slot").get<uint32_t>();
        facts.logical_trouble = in.at("logical_trouble").get<std::string>();
        facts.variables =
            in.at("variables").get<std::vector<std::pair<std::string, std::string>>>();
    } catch (const nlohmann::json::exception &error) {
        throw Failure(std::string("the partitions' facts came garbled: ") + error.what());
    }
    return facts;
}

}  // namespace varnel::tool::fastboot
