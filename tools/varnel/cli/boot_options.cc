// SPDX-License-Identifier: Apache-2.0
#include "cli/boot_options.h"

#include <cctype>

#include "devices/boot_record.h"
#include "devices/slot_metadata.h"
#include "failure.h"
#include "files/output_file.h"

namespace varnel::tool {
namespace {

// As recovery reads its arguments from the field: a first line, then one
// argument a line.
std::string recovery_from_arguments(const std::string &command,
                                    const std::vector<std::string> &arguments)
{
    // The arguments "--wipe_data" and "--locale=en" give "recovery\n--wipe_data\n--locale=en\n":
    // the last one gets its line end too.
    std::string text = "recovery\n";
    for (const std::string &argument : arguments) {
        // Read back line by line, an argument with a line end inside would become two. The message
        // quotes its first 40 bytes at most.
        if (argument.find('\n') != std::string::npos)
            throw UsageError(command, command + ": --recovery-arg '" + argument.substr(0, 40) +
                                          "' holds a line end, which recovery takes for the end "
                                          "of an argument");
        text += argument;
        text += '\n';
    }
    return text;
}

// Looks the name up in the layout already chosen, so a name that this layout lacks is an error
// that lists the ones it has. `what` says in the message where the name stood: "--field" or
// "FIELD".
const BootField &field_given(const std::string &command, const BootRecordLayout &shape,
                             const std::string &name, std::string_view what)
{
    const BootField *field = boot_field(shape, name);
    if (!field) {
        std::string message = command;
        message += ": ";
        message += what;
        message += " " + name + ": the " + std::string(shape.name) + " layout's fields are " +
                   boot_field_names(shape);
        throw UsageError(command, message);
    }
    return *field;
}

// Goes through the layout's fields, not the options as typed, so boot_fields comes out in the
// layout's order whatever the order on the command line.
void interpret_set(const std::string &command, const OptionValue &option,
                   const std::vector<std::string> &recovery_args, const BootRecordLayout &shape,
                   Invocation *invocation)
{
    // The loop below asks only for the fields of `shape`: without this check a --stage that the
    // layout lacks would be dropped without a word.
    if (option("stage") && shape.layout != BootLayout::kAb)
        throw UsageError(command, command + ": --stage is a field of --layout=ab only");
    // Otherwise the text made from --recovery-arg would silently replace the one from --recovery.
    if (option("recovery") && !recovery_args.empty())
        throw UsageError(command, command + ": --recovery and --recovery-arg cannot go together");
    for (const BootField &field : shape.fields) {
        std::string name(field.name);
        std::optional<std::string> text = option(name);
        std::string given = "the " + name;
        // Both names change so that the errors below speak of what was typed: `given` for the size
        // message, `name` for the clash with --raw.
        if (field.name == "recovery" && !recovery_args.empty()) {
            text = recovery_from_arguments(command, recovery_args);
            given = "the recovery field that --recovery-arg makes";
            name = "recovery-arg";
        }
        if (!text)
            continue;
        if (invocation->raw_file)
            throw UsageError(command, command + ": --" + name + " and --raw cannot go together");
        // An equal size is refused too, as the NUL takes the last byte: a field of 32 bytes holds
        // 31. For --recovery-arg the count includes the "recovery" line and the line end after
        // each argument.
        if (text->size() >= field.size) {
            throw UsageError(command,
                             command + ": " + given + " is " + std::to_string(text->size()) +
                                 " bytes; its field holds " + std::to_string(field.size - 1) +
                                 " at most, then its NUL");
        }
        // An empty TEXT is recorded as well, so a field set to nothing stays distinct from one not
        // given.
        invocation->boot_fields.push_back({std::string(field.name), *text});
    }
    if (invocation->boot_fields.empty() && !invocation->raw_file) {
        std::string fields;
        for (const BootField &field : shape.fields) {
            fields += "--";
            fields += field.name;
            fields += field.name == "recovery" ? ", --recovery-arg, " : ", ";
        }
        throw UsageError(command, command + ": give the fields to set (" + fields +
                                      "each with its TEXT) or --raw FILE");
    }
}

// The upper bound is exclusive: with four slots 'd' passes and 'e' does not. The size is tested
// first, so empty text is never indexed.
bool is_slot_letter(const std::string &text)
{
    return text.size() == 1 && text[0] >= 'a' && text[0] < static_cast<char>('a' + kMostSlots);
}

}  // namespace

// Called for every command that interpret() accepts, after it has set the command, json and
// raw_file, which the checks here read, and has counted the positionals, which are indexed here
// without another look.
void interpret_boot_options(const std::string &command, const OptionValue &option,
                            const std::vector<std::string> &recovery_args,
                            const std::vector<std::string> &positionals, Invocation *invocation)
{
    invocation->force = option("force").has_value();
    // The layout has to be settled before the field checks, which depend on it. Giving "legacy"
    // changes no layout, but layout_given still records that the user chose.
    if (std::optional<std::string> layout = option("layout")) {
        if (*layout == "ab")
            invocation->layout = BootLayout::kAb;
        else if (*layout != "legacy")
            throw UsageError(command, "--layout " + *layout + ": give legacy or ab");
        invocation->layout_given = true;
    }
    const BootRecordLayout &shape = boot_layout(invocation->layout);
    switch (invocation->command) {
    case CommandId::kBootmsgGet:
        if (std::optional<std::string> field = option("field")) {
            invocation->field = field_given(command, shape, *field, "--field").name;
            if (invocation->json)
                throw UsageError(command, command + ": --field and --json cannot go together");
            // An absent raw_file compares unequal to the stream's name, so this holds only when
            // --raw was given.
            if (invocation->raw_file == kStandardStream)
                throw UsageError(command, command + ": --raw - and --field cannot go together: the "
                                                    "record alone goes to standard output");
        }
        break;
    case CommandId::kBootmsgTest:
        invocation->field = field_given(command, shape, positionals[0], "FIELD").name;
        invocation->value = positionals[1];
        break;
    case CommandId::kBootmsgSet:
        interpret_set(command, option, recovery_args, shape, invocation);
        break;
    case CommandId::kSlotsSetActive:
        // Any metadata counts its slots a to d at most: a SLOT beyond is
        // wrong on every device, one it does not count only on this one
        // (commands/slots.cc).
        invocation->slot = positionals[0];
        if (!is_slot_letter(invocation->slot)) {
            // As the metadata's suffix writes it ("_b"), or in capitals.
            std::string meant = invocation->slot.substr(invocation->slot.starts_with("_") ? 1 : 0);
            // "_B" loses its underscore and becomes "b", which is suggested; "e" is no slot letter
            // either way and gets no suggestion. The cast keeps a negative char out of tolower(),
            // which is not defined for it.
            if (meant.size() == 1)
                meant[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(meant[0])));
            throw UsageError(command,
                             command + ": SLOT " + invocation->slot +
                                 ": give a slot letter, a to d (as the metadata counts "
                                 "them)" +
                                 (is_slot_letter(meant) ? "; did you mean " + meant + "?" : ""));
        }
        break;
    default:
        break;
    }
}

}  // namespace varnel::tool
