// SPDX-License-Identifier: Apache-2.0
#include "cli/super_options.h"

#include <cctype>
#include <cstdint>

#include "cli/byte_count.h"
#include "failure.h"
#include "logical/format.h"

namespace varnel::tool {
namespace {

// A metadata slot has a letter as its suffix has ("_b": slot 1), which is
// how the other slot options name slots.
constexpr int kLetters = static_cast<int>(logical::kMostMetadataSlots);

uint32_t slot_given(const std::string &command, const std::string &text)
{
    if (text.size() == 1 && text[0] >= 'a' && text[0] <= 'z')
        return static_cast<uint32_t>(text[0] - 'a');
    // As a suffix ("_b"), in capitals, or as the slot's number.
    std::string meant = text.substr(text.starts_with("_") ? 1 : 0);
    if (meant.size() == 1 && std::isalpha(static_cast<unsigned char>(meant[0])))
        meant[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(meant[0])));
    else if (!meant.empty() && meant.size() <= 2 &&
             meant.find_first_not_of("0123456789") == std::string::npos &&
             std::stoi(meant) < kLetters)
        meant = std::string(1, static_cast<char>('a' + std::stoi(meant)));
    const bool letter = meant.size() == 1 && meant[0] >= 'a' && meant[0] <= 'z';
    throw UsageError(command, command + ": --slot " + text +
                                  ": give a slot letter (a for metadata slot 0, whose suffix is "
                                  "_a; b for slot 1)" +
                                  (letter ? "; did you mean " + meant + "?" : ""));
}

uint32_t in_32_bits(uint64_t value, const std::string &command, const std::string &what)
{
    if (value > UINT32_MAX)
        throw UsageError(command, command + ": " + what + ": the metadata holds at most " +
                                      std::to_string(UINT32_MAX) + " bytes there");
    return static_cast<uint32_t>(value);
}

std::vector<std::string> split(const std::string &text, char at)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == at)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

LogicalGroupGiven group_given(const std::string &command, const std::string &text)
{
    const std::string what = "--group " + text;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError(command, command + ": " + what + ": give NAME:MAX (0 for no limit)");
    return {text.substr(0, colon), byte_count(text.substr(colon + 1), command, what + ":", true)};
}

LogicalPartitionGiven partition_given(const std::string &command, const std::string &text)
{
    const std::string what = "--partition " + text;
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 4 || parts[0].empty() ||
        (parts.size() > 2 && parts[2].empty()) || (parts.size() == 4 && parts[3] != "readonly"))
        throw UsageError(command, command + ": " + what + ": give NAME:SIZE[:GROUP[:readonly]]");
    LogicalPartitionGiven partition;
    partition.name = parts[0];
    partition.size = byte_count(parts[1], command, what + ": SIZE", true);
    if (parts.size() > 2)
        partition.group = parts[2];
    partition.readonly = parts.size() == 4;
    return partition;
}

void interpret_init(const std::string &command, const OptionValue &option,
                    const std::vector<std::string> &groups,
                    const std::vector<std::string> &partitions, SuperRequest *request)
{
    std::optional<std::string> size = option("metadata-size"), slots = option("slots");
    if (!size || !slots)
        throw UsageError(command, command + ": give --metadata-size M and --slots S");
    request->metadata_size =
        in_32_bits(byte_count(*size, command, "--metadata-size"), command, "--metadata-size");
    const bool counted = !slots->empty() && slots->size() <= 2 &&
                         slots->find_first_not_of("0123456789") == std::string::npos &&
                         std::stoi(*slots) >= 1 && std::stoi(*slots) <= kLetters;
    if (!counted)
        throw UsageError(command, "--slots " + *slots + ": give a number of metadata slots, 1 to " +
                                      std::to_string(kLetters));
    request->slot_count = static_cast<uint32_t>(std::stoi(*slots));
    if (std::optional<std::string> alignment = option("alignment"))
        request->alignment = in_32_bits(byte_count(*alignment, command, "--alignment", true),
                                        command, "--alignment");
    for (const std::string &group : groups)
        request->groups.push_back(group_given(command, group));
    for (const std::string &partition : partitions)
        request->partitions.push_back(partition_given(command, partition));
}

}  // namespace

void interpret_super_options(const std::string &command, const OptionValue &option,
                             const std::vector<std::string> &groups,
                             const std::vector<std::string> &partitions,
                             const std::vector<std::string> &positionals, Invocation *invocation)
{
    SuperRequest &request = invocation->super;
    const CommandId id = invocation->command;
    if (std::optional<std::string> slot = option("slot"))
        request.slot = slot_given(command, *slot);
    switch (id) {
    case CommandId::kSuperCreate:
    case CommandId::kSuperResize:
        request.partition.size = byte_count(positionals[1], command, "SIZE", true);
        [[fallthrough]];
    case CommandId::kSuperDelete:
        request.partition.name = positionals[0];
        if (request.partition.name.empty())
            throw UsageError(command, command + ": NAME is empty");
        request.partition.group = option("group").value_or("default");
        request.partition.readonly = option("readonly").has_value();
        break;
    case CommandId::kSuperUpdate:
        request.image = positionals[0];
        request.wipe = option("wipe").has_value();
        break;
    case CommandId::kSuperInit:
        interpret_init(command, option, groups, partitions, &request);
        break;
    default:
        return;
    }
    invocation->force = option("force").has_value();
}

}  // namespace varnel::tool
