// SPDX-License-Identifier: Apache-2.0
#include "devices/boot_record.h"

#include <algorithm>
#include <cstring>

#include "base/errno_guard.h"
#include "devices/partition_table.h"
#include "failure.h"
#include "output/human_size.h"

namespace varnel::tool {
namespace {

// The three fields follow one another without a gap and end at byte 1088.
const BootRecordLayout kLegacy = {BootLayout::kLegacy,
                                  "legacy",
                                  2048,
                                  VARNEL_BOOT_MESSAGE_SIZE,
                                  {{"command", 0, 32}, {"status", 32, 32}, {"recovery", 64, 1024}}};

// The recovery field is shorter here, ending at 832 where stage begins. Stage ends at 864, and no
// field covers the bytes from there to 2048.
const BootRecordLayout kAb = {
    BootLayout::kAb,
    "ab",
    0,
    2048,
    {{"command", 0, 32}, {"status", 32, 32}, {"recovery", 64, 768}, {"stage", 832, 32}}};

// Closes a read handle, however its user leaves.
struct ReadHandle {
    blk_handle *handle;
    ~ReadHandle() { blk_read_close(handle); }
};

}  // namespace

const BootRecordLayout &boot_layout(BootLayout layout)
{
    return layout == BootLayout::kAb ? kAb : kLegacy;
}

const BootField *boot_field(const BootRecordLayout &shape, std::string_view name)
{
    for (const BootField &field : shape.fields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

std::string boot_field_names(const BootRecordLayout &shape)
{
    std::string names;
    for (size_t i = 0; i < shape.fields.size(); i++) {
        // The separator goes in front of a name, so the last one gets " or ": four fields read
        // "command, status, recovery or stage".
        if (i > 0)
            names += i + 1 == shape.fields.size() ? " or " : ", ";
        names += shape.fields[i].name;
    }
    return names;
}

bool record_erased(std::string_view record)
{
    // Where char is signed, the byte 0xFF reads as -1, so it must be cast before the comparison.
    return !record.empty() && static_cast<unsigned char>(record[0]) == 0xFF;
}

std::string field_text(std::string_view record, const BootField &field)
{
    // The record must reach at least to the field's offset, or substr throws.
    std::string_view bytes = record.substr(field.offset, field.size);
    // Tests the field's own first byte, so one erased field reads as empty while the others keep
    // their text.
    if (record_erased(bytes))
        return "";
    // Without a NUL, find gives npos and the minimum takes the whole field.
    return std::string(bytes.substr(0, std::min(bytes.find('\0'), bytes.size())));
}

// True for a zeroed record as well as an erased one, since field_text gives "" for both.
bool record_empty(std::string_view record, const BootRecordLayout &shape)
{
    return std::all_of(shape.fields.begin(), shape.fields.end(),
                       [&](const BootField &field) { return field_text(record, field).empty(); });
}

void put_field(std::string *record, const BootField &field, std::string_view text)
{
    std::memset(record->data() + field.offset, 0, field.size);
    // At most size - 1 bytes are copied, so the last byte stays NUL: a field of 32 takes 31 and
    // longer text is cut. The record must already extend to the field's end, as nothing here makes
    // it grow.
    std::memcpy(record->data() + field.offset, text.data(), std::min(text.size(), field.size - 1));
}

ListedPartition misc_line()
{
    std::vector<ListedPartition> listed = parse_listing(read_listing());
    // Lines past the limit are dropped before the search, so a "misc" listed there counts as not
    // found. Of several lines with the name, the first is taken.
    if (listed.size() > kMostPartitions)
        listed.resize(kMostPartitions);
    for (const ListedPartition &line : listed) {
        if (line.name == kMisc)
            return line;
    }
    throw Failure(std::string("no partition named ") + kMisc);
}

std::string read_library_record()
{
    std::string record(VARNEL_BOOT_MESSAGE_SIZE, '\0');
    int status = 0;
    scanning_for(kMisc, [&] { status = get_bootloader_message(record.data()); });
    if (status != 0)
        throw Failure(with_errno("cannot read the boot message from misc"));
    return record;
}

void write_library_record(const std::string &record)
{
    int status = 0;
    scanning_for(kMisc, [&] { status = set_bootloader_message(record.data()); });
    if (status != 0)
        throw Failure(with_errno("cannot write the boot message to misc"));
}

std::string read_misc_block(blk_partition *record)
{
    uint32_t io_block = 0;
    if (!record || blk_partition_info(record, nullptr, &io_block, nullptr) != 0)
        throw Failure(std::string("no partition named ") + kMisc);
    ReadHandle reader{blk_read_partition(record)};
    if (!reader.handle)
        throw Failure(with_errno("cannot open misc for reading"));
    // The string has exactly the size of the I/O block, which is how read_misc_block_for can tell
    // whether misc is large enough.
    std::string block(io_block, '\0');
    // A short read counts as a failure too. The message is made before the reader is closed by the
    // unwinding, so the close cannot change the errno it reports.
    if (blk_read_data(reader.handle, block.data(), static_cast<int>(io_block)) !=
        static_cast<int>(io_block))
        throw Failure(with_errno("cannot read the first I/O block of misc"));
    return block;
}

std::string read_misc_block_for(blk_partition *record, size_t needed, const std::string &what)
{
    std::string block = read_misc_block(record);
    if (block.size() < needed)
        throw Failure("misc is " + exact_size(block.size()) + ": too small to hold " + what);
    return block;
}

void write_misc_block(blk_partition *record, const std::string &block)
{
    blk_handle *handle = blk_write_partition(record);
    if (!handle)
        throw Failure(with_errno("cannot open misc for writing"));
    // Shared by both failures below, since the block counts as written only once the close has
    // succeeded as well.
    const char *failed = "cannot write the first I/O block of misc";
    if (blk_write_data(handle, block.data(), static_cast<unsigned>(block.size())) !=
        static_cast<int>(block.size())) {
        {
            // The guard's block ends before with_errno runs, so the message tells the error of the
            // write and not one left by the close.
            ErrnoGuard keep;
            blk_write_close(handle);
        }
        throw Failure(with_errno(failed));
    }
    // The handle is given up here whatever the result, so it must not be closed again on failure.
    if (blk_write_close(handle) != 0)
        throw Failure(with_errno(failed));
}

}  // namespace varnel::tool
