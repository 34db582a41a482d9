// SPDX-License-Identifier: Apache-2.0
// The boot message as the bootmsg commands read and write it, in either
// layout: the legacy record through the library's own operations, the A/B
// devices' message through the first I/O block of "misc".
#pragma once

#include <optional>
#include <string>

#include "cli/invocation.h"
#include "devices/slot_metadata.h"
#include "varnel.h"

namespace varnel::tool {

class MiscMessage {
public:
    // Reads the message of `layout` from "misc". Throws Failure.
    explicit MiscMessage(BootLayout layout);

    BootLayout layout() const { return layout_; }
    const std::string &bytes() const { return bytes_; }
    // Writes `bytes` (the layout's size) in its place, verified, leaving
    // every other byte of "misc" as it was. Throws Failure.
    void write(const std::string &bytes);

    // For a legacy record: the A/B slot metadata its bytes are, sound or
    // damaged, wherever they hold its magic; the magic is what marks them
    // the bootloader's, a CRC32 that does not match only how they fare.
    std::optional<SlotMetadata> slot_metadata() const;
    // What that metadata holds, as describe_slot_metadata tells it; ""
    // when there is none.
    std::string slot_metadata_found() const;
    // For a legacy record that holds no text: whether "misc" holds an A/B
    // message at offset 0, read through the table the library's read
    // scanned, with no scan of its own.
    bool ab_message_beside() const;

private:
    BootLayout layout_;
    std::string bytes_;
    // For --layout=ab: the first I/O block the message came from, and
    // the library's record of "misc" it was read through.
    std::string block_;
    blk_partition *record_ = nullptr;
};

// What slot metadata holds, as messages tell it: "A/B slot metadata at
// byte 2048 (version 1, 2 slots, slot a active)", or for metadata whose
// CRC32 does not match, whose other fields are not to be believed,
// "damaged A/B slot metadata at byte 2048 (it holds the CRC32 ..., where
// its bytes make ...)".
std::string describe_slot_metadata(const SlotMetadata &metadata);

}  // namespace varnel::tool
