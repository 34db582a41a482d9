// SPDX-License-Identifier: Apache-2.0
// varnel bootmsg get [--layout legacy|ab] [--json | --field NAME] [--raw FILE]
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/boot_message.h"
#include "commands/commands.h"
#include "commands/own_places.h"
#include "devices/boot_record.h"
#include "devices/image_mode.h"
#include "files/output_file.h"
#include "output/json.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

// Where "misc" looks laid out otherwise than asked, a note says so: the
// default layout read on a device with A/B slots shows their metadata as a
// command, or nothing at all.
void note_other_layout(const MiscMessage &message)
{
    // Comes back empty for the A/B layout, so this note is for the legacy record alone.
    std::string metadata = message.slot_metadata_found();
    if (!metadata.empty()) {
        std::fprintf(stderr,
                     "varnel: misc holds %s where this record lies: its boot message is at "
                     "offset 0 (--layout=ab), its slots are shown by 'varnel slots'\n",
                     metadata.c_str());
        return;
    }
    // The record is tested first, so "misc" is read a second time only when the record is empty.
    if (record_empty(message.bytes(), boot_layout(message.layout())) && message.ab_message_beside())
        std::fprintf(stderr, "varnel: the boot message record at byte 2048 is empty, but misc "
                             "holds a boot message at offset 0: see --layout=ab\n");
}

void print_fields(const std::string &bytes, const BootRecordLayout &shape)
{
    for (const BootField &field : shape.fields) {
        std::string head(field.name);
        head += ':';
        std::string text = escaped(field_text(bytes, field));
        // "command:" is 8 characters and is padded to 10, so short names line up; a head of 10 or
        // more gets a single space. An empty text leaves the head bare, with no spaces trailing.
        if (!text.empty())
            head.resize(std::max<size_t>(head.size() + 1, 10), ' ');
        std::printf("%s%s\n", head.c_str(), text.c_str());
    }
}

}  // namespace

int run_bootmsg_get(const Invocation &invocation)
{
    ImageMode images(invocation.images, invocation.wait);
    images.open("", false, false);
    std::vector<Reach> destinations;
    if (invocation.raw_file)
        destinations.push_back(
            destination_reach(*invocation.raw_file, "--raw " + *invocation.raw_file));
    refuse_own_images(destinations, images);
    check_block_destinations(destinations);
    std::optional<OutputFile> raw;
    if (invocation.raw_file)
        raw.emplace(*invocation.raw_file);
    images.enter({});
    const std::string misc = misc_line().kernel_name;
    const HeldLocks owner = images.own(misc, kMisc, false);
    refuse_own_partition(destinations, kMisc, misc);
    MiscMessage message(invocation.layout);
    const std::string &bytes = message.bytes();
    if (raw)
        raw->write(bytes);
    // Standard output is the message's alone.
    if (raw && raw->is_standard_output())
        return 0;
    if (!invocation.layout_given)
        note_other_layout(message);

    const BootRecordLayout &shape = boot_layout(invocation.layout);
    if (!invocation.field.empty()) {
        std::string text =
            for_stream(field_text(bytes, *boot_field(shape, invocation.field)), stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    } else if (invocation.json) {
        nlohmann::ordered_json fields;
        for (const BootField &field : shape.fields)
            fields[std::string(field.name)] = field_text(bytes, field);
        fields["erased"] = record_erased(bytes);
        print_json(fields, -1);
    } else {
        print_fields(bytes, shape);
    }
    return 0;
}

}  // namespace varnel::tool
