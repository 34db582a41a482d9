// SPDX-License-Identifier: Apache-2.0
// varnel bootmsg set (FIELD TEXT... | --raw FILE) [--layout legacy|ab] [--force],
// and bootmsg clear [--layout legacy|ab] [--force]
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/boot_message.h"
#include "commands/commands.h"
#include "devices/boot_record.h"
#include "devices/image_mode.h"
#include "devices/safety.h"
#include "failure.h"
#include "files/input_file.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

std::string read_raw_message(const std::string &path, const BootRecordLayout &shape)
{
    std::string bytes = read_small_file(path, shape.size);
    if (bytes.size() == shape.size)
        return bytes;
    std::string size = bytes.size() > shape.size ? "more than " + std::to_string(shape.size)
                                                 : std::to_string(bytes.size());
    std::string what = shape.layout == BootLayout::kLegacy
                           ? "a boot message record is exactly "
                           : "a boot message of --layout=ab is exactly ";
    throw Failure(input_name(path) + " is " + size + " bytes; " + what +
                  std::to_string(shape.size));
}

// The legacy record over A/B slot metadata breaks the metadata: the
// bootloader finds its CRC32 wrong and resets the slots. Damaged metadata
// is the bootloader's all the same, on a "misc" laid out for A/B slots: its
// bytes are what is left to tell how the slots stood.
void check_slot_metadata(const MiscMessage &message, bool force)
{
    std::optional<SlotMetadata> metadata = message.slot_metadata();
    if (!metadata)
        return;
    std::string what = "misc holds " + describe_slot_metadata(*metadata) +
                       ", which this record would overwrite, and " +
                       (metadata->crc_matches() ? "a bootloader would then reset the slots"
                                                : "with it what is left of the slots' state");
    if (!force)
        throw Failure(what + ": --layout=ab writes the boot message at offset 0 instead, "
                             "--force overwrites the metadata all the same");
    std::fprintf(stderr, "varnel: %s; overwriting it all the same (--force)\n", what.c_str());
}

// "the boot message record at byte 2048 of misc", or at offset 0 for ab.
std::string message_place(const BootRecordLayout &shape)
{
    if (shape.layout == BootLayout::kLegacy)
        return "the boot message record at byte " + std::to_string(shape.offset) + " of " + kMisc;
    return "the boot message at offset " + std::to_string(shape.offset) + " of " + kMisc +
           " (--layout=ab)";
}

// "command 'boot-recovery', status ''": escaped whatever the stream, the
// summary being one line.
std::string field_texts(const std::string &bytes, const std::vector<const BootField *> &fields)
{
    std::string texts;
    for (const BootField *field : fields) {
        if (!texts.empty())
            texts += ", ";
        texts += std::string(field->name) + " '" + escaped(field_text(bytes, *field)) + "'";
    }
    return texts;
}

// "status, recovery and stage"
std::string names_of(const std::vector<const BootField *> &fields)
{
    std::string names;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0)
            names += i + 1 == fields.size() ? " and " : ", ";
        names += fields[i]->name;
    }
    return names;
}

void print_summary(const Invocation &invocation, const BootRecordLayout &shape,
                   const std::string &bytes)
{
    const std::string place = message_place(shape);
    std::string line;
    if (invocation.command == CommandId::kBootmsgClear) {
        line = "cleared " + place + ": all " + std::to_string(shape.size) +
               " bytes zero, every field empty";
    } else if (invocation.raw_file) {
        std::vector<const BootField *> every;
        for (const BootField &field : shape.fields)
            every.push_back(&field);
        line = "wrote " + escaped(input_name(*invocation.raw_file)) + " as " + place + ": ";
        line += record_erased(bytes) ? "its first byte 0xFF, erased, every field empty"
                                     : field_texts(bytes, every);
    } else {
        std::vector<const BootField *> given, kept;
        for (const BootField &field : shape.fields) {
            bool named = false;
            for (const BootFieldValue &value : invocation.boot_fields)
                named = named || value.name == field.name;
            (named ? given : kept).push_back(&field);
        }
        line = "set " + place + ": " + field_texts(bytes, given);
        if (!kept.empty())
            line += "; " + names_of(kept) + (kept.size() == 1 ? " as it was" : " as they were");
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int run_bootmsg_set(const Invocation &invocation)
{
    const BootRecordLayout &shape = boot_layout(invocation.layout);
    // Everything the message is made from is read before anything is
    // written.
    std::string raw;
    if (invocation.raw_file)
        raw = read_raw_message(*invocation.raw_file, shape);
    ImageMode images(invocation.images, invocation.wait);
    images.open(kMisc, true, true);
    images.enter({});
    const std::string kernel_name = misc_line().kernel_name;
    check_safe_to_write(kMisc, kernel_name, invocation.force);
    const HeldLocks owner = images.own(kernel_name, kMisc, true);

    MiscMessage message(invocation.layout);
    check_slot_metadata(message, invocation.force);
    std::string bytes = message.bytes();
    if (invocation.command == CommandId::kBootmsgClear)
        bytes.assign(shape.size, '\0');
    else if (invocation.raw_file)
        bytes = raw;
    for (const BootFieldValue &given : invocation.boot_fields)
        put_field(&bytes, *boot_field(shape, given.name), given.text);
    message.write(bytes);
    print_summary(invocation, shape, bytes);
    return 0;
}

}  // namespace varnel::tool
