// SPDX-License-Identifier: Apache-2.0
// The boot message in "misc", in either of its layouts, and its fields: the
// library's record at byte 2048, or the message at offset 0 that devices
// with A/B slots keep, their slot metadata taking byte 2048.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/invocation.h"
#include "devices/listing.h"
#include "varnel.h"

namespace varnel::tool {

constexpr char kMisc[] = "misc";

// A text field: `size` bytes from `offset` in the message, NUL-terminated
// when the text is shorter.
struct BootField {
    std::string_view name;
    size_t offset;
    size_t size;
};

struct BootRecordLayout {
    BootLayout layout;
    std::string_view name;  // as --layout takes it
    uint64_t offset;        // in "misc"
    size_t size;
    std::vector<BootField> fields;  // in order, the reserved bytes left out
};

const BootRecordLayout &boot_layout(BootLayout layout);
// The field of `shape` called `name`, or nullptr.
const BootField *boot_field(const BootRecordLayout &shape, std::string_view name);
// The names of its fields: "command, status or recovery".
std::string boot_field_names(const BootRecordLayout &shape);

// Whether the message holds nothing: its first byte 0xFF, as flash reads
// after an erase.
bool record_erased(std::string_view record);
// The text a field holds: up to its first NUL, or the whole field when it
// holds none; "" when its first byte is 0xFF, erased.
std::string field_text(std::string_view record, const BootField &field);
// Whether no field holds any text.
bool record_empty(std::string_view record, const BootRecordLayout &shape);
// Replaces a field whole: `text`, then NULs to the field's end. The text
// must leave room for one NUL.
void put_field(std::string *record, const BootField &field, std::string_view text);

// The line of the listing that the library takes for "misc", read by the
// library's rules but without a scan: the library's own operations scan
// anyway, and each scan repeats its warnings. Throws Failure when there is
// none, which the library would tell only its log.
ListedPartition misc_line();

// The library's record, read and written by the library. Throw Failure.
std::string read_library_record();
void write_library_record(const std::string &record);

// The first I/O block of "misc" (all of it when it is smaller), through the
// library's read handle, and written back through its verified write
// handle. `record` is the library's record of "misc". Throw Failure.
std::string read_misc_block(blk_partition *record);
void write_misc_block(blk_partition *record, const std::string &block);
// The first I/O block of a "misc" that must hold at least `needed` bytes
// for `what`. Throws Failure.
std::string read_misc_block_for(blk_partition *record, size_t needed, const std::string &what);

}  // namespace varnel::tool
