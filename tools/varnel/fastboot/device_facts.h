// SPDX-License-Identifier: Apache-2.0
// What a client asks of the device in getvar, from the partition table and
// the A/B slot metadata in "misc", read afresh for each question: in a
// child process, in the root where the partitions are found, and handed
// to the server as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/invocation.h"

namespace varnel::tool::fastboot {

enum class SlotMetadataState {
    kNone,     // no "misc", or no magic at byte 2048
    kDamaged,  // the magic, and a CRC32 that does not match
    kSound,
};

struct DeviceFacts {
    // In the order getvar all shows them: for each physical partition,
    // then each logical one in super (the current slot's metadata, as every
    // command names them), partition-size (hexadecimal), partition-type
    // (the file system libblkid finds, else "raw"), is-logical ("no",
    // "yes"); has-slot for each name that has slots ("yes") and every other
    // name ("no");
    // erase-block-size and logical-block-size (hexadecimal); then, with
    // sound slot metadata, slot-count, current-slot (the letter of the
    // slot last booted, else of the active one), and slot-successful,
    // slot-unbootable and slot-retry-count of each slot.
    std::vector<std::pair<std::string, std::string>> variables;
    SlotMetadataState slot_metadata = SlotMetadataState::kNone;
    // The command in the boot message in boot_layout(), what the
    // bootloader or the recovery is to act on at the next boot: "" where
    // the field holds none (no printable text ending at a NUL in it), or
    // misc cannot be read.
    std::string boot_command;
    // The metadata slot whose logical partitions the variables name (the
    // current slot's, as every command reads them), and why they are not
    // known ("" where they are: none, as on a fresh device, or some).
    uint32_t metadata_slot = 0;
    std::string logical_trouble;

    // Where the boot message lies: where misc holds the bootloader's slot
    // metadata at byte 2048, sound or damaged, at offset 0, where A/B
    // devices keep it; else the library's record, at byte 2048.
    BootLayout boot_layout() const
    {
        return slot_metadata == SlotMetadataState::kNone ? BootLayout::kLegacy : BootLayout::kAb;
    }

    // The value of `name`; nullopt where there is none.
    std::optional<std::string> find(const std::string &name) const;
};

// For the child: the facts of the images, disks or machine's partitions of
// `invocation`, as JSON on standard output. Returns 0; throws Failure.
int print_device_facts(const Invocation &invocation);

// For the server: the facts a child printed. Throws Failure.
DeviceFacts parse_device_facts(const std::string &json);

}  // namespace varnel::tool::fastboot
