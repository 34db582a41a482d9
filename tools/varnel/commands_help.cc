/*
 * Holds the table of commands and turns it into the help and usage texts. An entry of kSpecs gives
 * its words, arguments and options; command_line makes a usage line from them, print_options lays
 * options out in two columns, and print_help and print_usage put these together for one command or
 * for the whole tool. Help goes to standard output, usage to standard error. The order of the
 * table shows: the lists are printed in it, and spec_of falls back on its first entry.
 */
#include "commands_help.h"

#include <cstdio>
#include <string>

namespace varnel::tool {
namespace {

constexpr std::string_view kTool = "varnel [--image NAME=FILE]...";

// Nothing wraps these texts when they are printed, so the newlines written here are the line
// breaks the user sees.
constexpr std::string_view kToolAbout =
    "Runs libvarnel's operations from the command line: on this machine's\n"
    "partitions, through the library's fixed paths (/proc/partitions and\n"
    "/dev/block, as on a device), or with --image on image files.";

constexpr std::string_view kToolNotes =
    "The library's log entries are shown on standard error as \"log I: ...\",\n"
    "the letter giving the priority (V, D, I, W, E, F); its own messages on\n"
    "standard output and standard error pass through as they are. While\n"
    "erasing, a progress bar is drawn on standard error when that is a\n"
    "terminal, and none otherwise.\n"
    "\n"
    "Exit status: 0 when the command worked, 1 when it failed, 2 for a\n"
    "command line that makes no sense. Whatever is wrong with the command\n"
    "line, the images or the files it names is found before anything is\n"
    "written.\n"
    "\n"
    "'varnel COMMAND --help' tells more about each command.";

// The long description, shown only in the tool's own help; a command's help shows kImageShort in
// its place. Continuation lines carry no indentation here because print_options adds it.
constexpr OptionSpec kImageOption = {"image", "NAME=FILE",
                                     "work on FILE as the partition NAME instead of the\n"
                                     "machine's partitions; repeat it for more. The command\n"
                                     "runs in a private mount namespace (in a user namespace\n"
                                     "when not root) whose /proc/partitions lists only the\n"
                                     "images. Erasing 512 KiB or more (by discard),\n"
                                     "formatting and mounting put the image on a loop\n"
                                     "device, which needs root. FILE must be a regular file\n"
                                     "of a whole number of 1 KiB blocks."};
constexpr OptionSpec kImageShort = {"image", "NAME=FILE",
                                    "work on image FILE as the partition NAME, repeatable\n"
                                    "(see 'varnel --help')"};
// print_options compares the name with "help" to show the short form -h as well, so the two must
// stay in step.
constexpr OptionSpec kHelpOption = {"help", "", "this help; after a command, the command's"};

// The string views point at literals, which live as long as the program. An empty summary keeps an
// entry out of the tool's command list and the general usage, as for the group "bootmsg", whose
// subcommands carry their own. A subcommand belongs to that group by its words beginning with
// "bootmsg ".
const std::vector<CommandSpec> kSpecs = {
    {CommandId::kPartitions,
     "partitions",
     "",
     "[--json]",
     "the partition table as the library sees it",
     {{"json", "", "a JSON array of {\"name\", \"device\", \"size\", \"io_block\"}"}},
     "Lists each partition that the library finds: its name, its kernel device\n"
     "(the node is /dev/block/DEVICE), its size and its I/O block in bytes, as\n"
     "the library reports them. The library takes a line of /proc/partitions\n"
     "only when a tab (or an apostrophe) separates the kernel's name from the\n"
     "partition's, as a device's kernel lists them; a desktop's lists none."},
    {CommandId::kBootmsg,
     "bootmsg",
     "get|set|clear",
     "...",
     "",
     {},
     "Reads or writes the boot message record: the 1088 bytes, beginning with\n"
     "the boot command, that the bootloader reads from the partition named\n"
     "\"misc\"."},
    {CommandId::kBootmsgGet,
     "bootmsg get",
     "",
     "[--json] [--raw FILE]",
     "print the boot command in \"misc\"",
     {{"json", "", "print {\"command\": TEXT, \"erased\": BOOL} instead"},
      {"raw", "FILE",
       "also write the whole 1088-byte record to FILE\n"
       "(made or replaced once the record has been read)"}},
     "Prints the boot command: the leading text of the boot message record in\n"
     "\"misc\", up to its first NUL. An erased record (its first byte 0xFF) has\n"
     "none."},
    {CommandId::kBootmsgSet,
     "bootmsg set",
     "",
     "(--command TEXT | --raw FILE)",
     "replace the boot command, or the whole record",
     {{"command", "TEXT",
       "replace the command and keep the rest of the record:\n"
       "the bytes of the old command beyond the new one are\n"
       "cleared. At most 1087 bytes, leaving room for its NUL."},
      {"raw", "FILE", "write the whole record from FILE, exactly 1088 bytes"}},
     "Writes the boot message record into \"misc\", verified; every other byte\n"
     "of the partition stays as it was."},
    {CommandId::kBootmsgClear,
     "bootmsg clear",
     "",
     "",
     "write an all-zero boot message record",
     {},
     "Writes a boot message record of 1088 zero bytes into \"misc\", verified;\n"
     "every other byte of the partition stays as it was."},
    {CommandId::kErase,
     "erase",
     "NAME",
     "[--blocks N]",
     "erase a partition, or its first N I/O blocks",
     {{"blocks", "N", "erase only the first N I/O blocks"}},
     "Erases the partition NAME whole, or its first N I/O blocks (512 KiB, or\n"
     "the whole partition when it is smaller). The library discards stretches\n"
     "of 512 KiB and more, and writes verified zeros over a shorter last\n"
     "stretch. It does not ask first."},
    {CommandId::kFormat,
     "format",
     "NAME",
     "[--erase]",
     "format a partition as ext3",
     {{"erase", "", "erase the whole partition first"}},
     "Formats NAME as ext3 with a journal, labelled NAME, leaving the last 384\n"
     "KiB to mke2fs: the library runs /sbin/mke2fs_static, or else\n"
     "/system/bin/mke2fs. With --image, the machine's mke2fs (e2fsprogs) is put\n"
     "at /system/bin/mke2fs for it."},
    {CommandId::kMount,
     "mount",
     "NAME DIR",
     "[--read-only] [--type TYPE] [-- COMMAND [ARG]...]",
     "mount a partition",
     {{"read-only", "",
       "mount read-only; with --image the loop device is\n"
       "read-only too, so nothing (not even a journal\n"
       "replay) writes the image"},
      {"type", "TYPE", "the file system type (default: ext3, what format makes)"}},
     "Mounts NAME on DIR (nodev, noatime, nodiratime): read-write, or read-only\n"
     "when asked or when the kernel refuses read-write; then the library makes\n"
     "the mounted root searchable.\n"
     "\n"
     "On the machine's partitions the mount stays, as on a device.\n"
     "\n"
     "With --image the mount exists only in varnel's private mount namespace,\n"
     "and ends with varnel. Give a COMMAND after -- to use it: COMMAND runs\n"
     "with the machine's files as they are and the image mounted on DIR, then\n"
     "varnel unmounts and exits with COMMAND's status (127 or 126, as a shell\n"
     "gives, when it cannot be started). Without a COMMAND varnel mounts,\n"
     "says that the mount ends with it, and unmounts: a check that the image\n"
     "mounts.",
     true},
};

// Joins the tool, the words and whichever of arguments and synopsis is not empty, so no double
// space appears. The entry for erase gives "varnel [--image NAME=FILE]... erase NAME [--blocks
// N]".
std::string command_line(const CommandSpec &entry)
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

void print_options(const std::vector<OptionSpec> &options)
{
    // Width of the left column: descriptions and their continuation lines start after this many
    // characters.
    constexpr size_t kColumn = 21;
    for (const OptionSpec &option : options) {
        std::string head = option.name == "help" ? "  -h, --help" : "  --";
        if (option.name != "help")
            head += option.name;
        if (!option.value.empty()) {
            head += ' ';
            head += option.value;
        }
        // At least two spaces must separate the option from its description. "  --image NAME=FILE"
        // is 19 characters, and 19 + 2 is not above 21, so it stays on the line with two spaces; a
        // head of 20 would push the description to the next line. The test also keeps kColumn -
        // head.size() from wrapping below zero.
        head += head.size() + 2 > kColumn ? "\n" + std::string(kColumn, ' ')
                                          : std::string(kColumn - head.size(), ' ');
        std::string about(option.about);
        // The spaces go in after the newline, and the search resumes just past it, so a newline is
        // not found twice.
        for (size_t at = about.find('\n'); at != std::string::npos; at = about.find('\n', at + 1))
            about.insert(at + 1, std::string(kColumn, ' '));
        std::printf("%s%s\n", head.c_str(), about.c_str());
    }
}

void print_tool_help()
{
    // A string_view need not end in a NUL, so its length is passed as the precision, which printf
    // takes as an int.
    std::printf("usage: %.*s COMMAND [ARGUMENTS] [OPTIONS]\n\n%.*s\n\nCommands:\n",
                static_cast<int>(kTool.size()), kTool.data(), static_cast<int>(kToolAbout.size()),
                kToolAbout.data());
    for (const CommandSpec &entry : kSpecs) {
        if (entry.summary.empty())
            continue;
        // The space is added even when there are no arguments; the padding to 18 columns hides it.
        // The longest heads in the table, such as "mount NAME DIR" with 14 characters, fit.
        std::string head = std::string(entry.words) + " " + std::string(entry.arguments);
        std::printf("  %-18s %.*s\n", head.c_str(), static_cast<int>(entry.summary.size()),
                    entry.summary.data());
    }
    std::printf("\nOptions, before or after the command:\n");
    print_options({kImageOption, kHelpOption});
    std::printf("\n%.*s\n", static_cast<int>(kToolNotes.size()), kToolNotes.data());
}

}  // namespace

const std::vector<CommandSpec> &command_specs() { return kSpecs; }

// An id that is not in the table, kNone among them, gets the first entry, not an error. The
// reference stays valid because kSpecs is not changed after it is built.
const CommandSpec &spec_of(CommandId id)
{
    for (const CommandSpec &entry : kSpecs) {
        if (entry.id == id)
            return entry;
    }
    return kSpecs.front();
}

void print_help(CommandId id)
{
    // This must come before spec_of, which would answer kNone with the entry for "partitions".
    if (id == CommandId::kNone) {
        print_tool_help();
        return;
    }
    const CommandSpec &entry = spec_of(id);
    std::printf("usage: %s\n\n%.*s\n", command_line(entry).c_str(),
                static_cast<int>(entry.about.size()), entry.about.data());
    // The group's synopsis is just "...", so the usage lines of its subcommands are listed here.
    if (id == CommandId::kBootmsg) {
        std::printf("\nCommands:\n");
        for (const CommandSpec &sub : kSpecs) {
            // The space at the end of the prefix makes "bootmsg" match as a whole first word.
            if (sub.id != id && sub.words.starts_with("bootmsg "))
                std::printf("  %s\n", command_line(sub).c_str());
        }
    }
    // A copy, since the table is const and the two options common to the commands are added after
    // the command's own.
    std::vector<OptionSpec> options = entry.options;
    options.push_back(kImageShort);
    options.push_back(kHelpOption);
    std::printf("\nOptions:\n");
    print_options(options);
}

// Words that match no entry give no usage line, only the closing hint.
void print_usage(std::string_view command_words)
{
    std::string lines;
    for (const CommandSpec &entry : kSpecs) {
        // Without words, the entries with a summary are shown. With words the match is exact, so
        // "bootmsg" shows the group's line and not those of its subcommands.
        bool shown = command_words.empty() ? !entry.summary.empty() : entry.words == command_words;
        // The seven spaces are as wide as "usage: ", which lines up the commands below the first.
        if (shown)
            lines += (lines.empty() ? "usage: " : "       ") + command_line(entry) + "\n";
    }
    // The space before the words is printed only when there are some, giving 'varnel --help' or
    // 'varnel bootmsg set --help'.
    std::fprintf(stderr, "%sTry 'varnel%s%.*s --help' for more.\n", lines.c_str(),
                 command_words.empty() ? "" : " ", static_cast<int>(command_words.size()),
                 command_words.data());
}

}  // namespace varnel::tool
