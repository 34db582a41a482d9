// SPDX-License-Identifier: Apache-2.0
#include "cli/help.h"

#include <cstdio>
#include <string>

#include "cli/command_table.h"

namespace varnel::tool {
namespace {

// Builds the help and usage texts from the command table, which is read afresh on each call, so
// nothing is kept between calls. print_help writes the tool's page or one command's to standard
// output, while print_usage writes a two-line reminder to standard error. Usage lines of both open
// with the text below, joined to a command's own words by command_line. The option lists of both
// kinds of page go through print_options, which does the column layout. A string_view need not end
// in a null, so these are printed with "%.*s" and their length.
constexpr std::string_view kTool = "varnel [--image NAME=FILE | --disk FILE|DEVICE]...";

constexpr std::string_view kToolAbout =
    "Runs libvarnel's operations from the command line: on this machine's\n"
    "partitions, through the library's fixed paths (/proc/partitions and\n"
    "/dev/block, as on a device), with --image on image files, or with --disk\n"
    "on the partitions of a whole disk.\n"
    "\n"
    "Where the kernel lists no partition names in /proc/partitions (a\n"
    "mainline kernel), varnel names the machine's partitions itself, from the\n"
    "kernel's PARTNAME or their disk's table, and runs the command in a\n"
    "private mount namespace whose /proc/partitions and /dev/block list them.\n"
    "Where the kernel lists more than the library reads (more than 32, or\n"
    "beyond the first 4095 bytes), the command runs in one that lists only\n"
    "the partition it names.\n"
    "\n"
    "The logical partitions inside a partition named super (an image, a\n"
    "disk's partition, the machine's) go by the names their metadata gives\n"
    "them, a slot-suffixed one with the running slot's suffix (system_a,\n"
    "product_b), each extent through a loop device bounded by it: write,\n"
    "read, verify and erase step across a partition's extents in order. A\n"
    "name both physical and logical is refused.";

constexpr std::string_view kToolNotes =
    "The library's log entries are shown on standard error as \"log I: ...\",\n"
    "the letter giving the priority (V, D, I, W, E, F); its own messages on\n"
    "standard output and standard error pass through as they are, but for a\n"
    "mount that failed, which varnel's own line tells, with the type tried\n"
    "and how it was chosen. While erasing, writing, reading or verifying, a\n"
    "progress bar is drawn on standard error when that is a terminal, and\n"
    "none otherwise.\n"
    "\n"
    "Writing commands refuse a partition mounted or in use (unless --force)\n"
    "and one holding the running system's root or swap.\n"
    "\n"
    "Exit status: 0 when the command worked, 1 when it failed, 2 for a\n"
    "command line that makes no sense. The commands that compare, verify,\n"
    "bootmsg test and super check, exit as cmp does: 0 the same (sound), 1\n"
    "different, 2 when what they compare cannot be read (the image, the\n"
    "partition, \"misc\", \"super\") or the command line makes no sense.\n"
    "Whatever is wrong with the command line, the images or the files it\n"
    "names is found before anything is written; a stream, read only once,\n"
    "is checked as it comes.\n"
    "\n"
    "'varnel COMMAND --help' tells more about each command.";

// The words "erase" with the arguments "NAME" and no synopsis give kTool's text followed by "
// erase NAME": an empty part is left out together with its space.
std::string command_line(const Command &entry)
{
    std::string line = std::string(kTool) + " " + std::string(entry.words);
    for (std::string_view part : {entry.arguments, entry.synopsis}) {
        if (!part.empty()) {
            line += ' ';
            line += part;
        }
    }
    return line;
}

void print_options(const std::vector<Option> &options)
{
    // The count of characters before an option's text, on its first line and on each line after
    // it.
    constexpr size_t kColumn = 21;
    for (const Option &option : options) {
        std::string head = option.name == "help" ? "  -h, --help" : "  --";
        if (option.name != "help")
            head += option.name;
        if (!option.value.empty()) {
            head += ' ';
            head += option.value;
        }
        // At least two spaces must part the head from its text. "  --image NAME=FILE" is 19
        // characters, and 19 + 2 is not over 21, so two spaces fill the column. "  --disk
        // FILE|DEVICE" is 20, and 22 is over, so the text starts on a new line after 21 spaces.
        // The test also keeps the unsigned subtraction from going below zero.
        head += head.size() + 2 > kColumn ? "\n" + std::string(kColumn, ' ')
                                          : std::string(kColumn - head.size(), ' ');
        std::string about(option.about);
        // The search goes on just past the newline it found, in the spaces put in there; these
        // hold no newline, so each one in the text is indented once.
        for (size_t at = about.find('\n'); at != std::string::npos; at = about.find('\n', at + 1))
            about.insert(at + 1, std::string(kColumn, ' '));
        std::printf("%s%s\n", head.c_str(), about.c_str());
    }
}

void print_tool_help()
{
    std::printf("usage: %.*s COMMAND [ARGUMENTS] [OPTIONS]\n\n%.*s\n\nCommands:\n",
                static_cast<int>(kTool.size()), kTool.data(), static_cast<int>(kToolAbout.size()),
                kToolAbout.data());
    for (const Command &entry : commands()) {
        // A command without a summary stays out of this list, but print_help still shows its page
        // when given its id.
        if (entry.summary.empty())
            continue;
        constexpr int kWidth = 21;
        std::string head = std::string(entry.words) + " " + std::string(entry.arguments);
        // A head wider than its column takes a line of its own, as an option's does.
        if (head.size() > kWidth)
            head += "\n" + std::string(kWidth + 2, ' ');
        // A summary starts after 2 + 21 + 1 = 24 characters. A wide head is already longer than
        // the width, so it gets no padding, and the 23 spaces after its newline and the one in the
        // format come to the same 24.
        std::printf("  %-*s %.*s\n", kWidth, head.c_str(), static_cast<int>(entry.summary.size()),
                    entry.summary.data());
    }
    std::printf("\nOptions, before or after the command:\n");
    print_options({kImageOption, kDiskOption, kWaitOption, kHelpOption, kVersionOption});
    std::printf("\n%.*s\n", static_cast<int>(kToolNotes.size()), kToolNotes.data());
}

}  // namespace

void print_help(CommandId id)
{
    // Must come first, as command_by_id takes any id but kNone.
    if (id == CommandId::kNone) {
        print_tool_help();
        return;
    }
    const Command &entry = command_by_id(id);
    std::printf("usage: %s\n\n%.*s\n", command_line(entry).c_str(),
                static_cast<int>(entry.about.size()), entry.about.data());
    // A group's commands are its words and one more.
    std::string group = std::string(entry.words) + " ";
    // The heading waits for the first match, so a command with no others under it prints no empty
    // section.
    bool heading = false;
    for (const Command &sub : commands()) {
        // The space that ends `group` keeps the command itself out: "bootmsg set" starts with
        // "bootmsg ", but "bootmsg" does not.
        if (!sub.words.starts_with(group))
            continue;
        if (!heading)
            std::printf("\nCommands:\n");
        heading = true;
        std::printf("  %s\n", command_line(sub).c_str());
    }
    // A copy, because the table is const and shared by later calls.
    std::vector<Option> options = entry.options;
    options.push_back(kImageOptionShort);
    options.push_back(kDiskOptionShort);
    options.push_back(kHelpOption);
    std::printf("\nOptions:\n");
    print_options(options);
}

void print_usage(std::string_view command_words)
{
    // Stays as it is for "" and for words that match no entry in the table.
    std::string line = std::string(kTool) + " COMMAND [ARGUMENTS] [OPTIONS]";
    for (const Command &entry : commands()) {
        if (!command_words.empty() && entry.words == command_words)
            line = command_line(entry);
    }
    // For "bootmsg set" the second line is "Try 'varnel bootmsg set --help' for more."; for "" the
    // space is dropped too, giving 'varnel --help'.
    std::fprintf(stderr, "usage: %s\nTry 'varnel%s%.*s --help' for more.\n", line.c_str(),
                 command_words.empty() ? "" : " ", static_cast<int>(command_words.size()),
                 command_words.data());
}

}  // namespace varnel::tool
