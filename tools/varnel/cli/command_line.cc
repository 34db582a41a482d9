// SPDX-License-Identifier: Apache-2.0
#include "cli/command_line.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "cli/boot_options.h"
#include "cli/byte_count.h"
#include "cli/command_table.h"
#include "cli/super_options.h"
#include "failure.h"
#include "fastboot/device_names.h"
#include "fastboot/tcp_connection.h"
#include "files/output_file.h"

namespace varnel::tool {
namespace {

// The command line as written, before its values are checked.
struct Words {
    CommandId command = CommandId::kNone;
    // The command's words as far as they are read, "bootmsg" and then "bootmsg get"; empty before
    // a command. Every UsageError thrown for these arguments is given them, or "" where there is
    // no command.
    std::string command_words;
    // An option that takes no value is stored with an empty one, so it is the key's presence that
    // says it was given. std::less<> lets a string_view be looked up without making a string of
    // it.
    std::map<std::string, std::string, std::less<>> options;
    std::map<std::string, std::vector<std::string>, std::less<>> repeated;
    std::vector<std::string> positionals;
    // --image NAME=FILE and --disk FILE, in the order given.
    struct Given {
        // For a disk the path alone, for an image the whole NAME=FILE, which is not split until
        // interpret.
        std::string text;
        bool disk;
    };
    std::vector<Given> images;
    // Kept apart from `run`, so that a "--" with nothing after it can be told from no "--" at all.
    bool separator = false;
    std::vector<std::string> run;
    bool help = false;
    bool version = false;
    bool wait = false;
};

// Matches whole entries: "bootmsg get" is looked up as one text with one space. kNone stands for
// no such command.
CommandId command_named(std::string_view words)
{
    for (const Command &entry : commands()) {
        if (entry.words == words)
            return entry.id;
    }
    return CommandId::kNone;
}

// The option returned belongs to the entry's own list; nullptr when the command does not take
// `name`.
const Option *option_of(const Command &entry, std::string_view name)
{
    for (const Option &option : entry.options) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

// Tells an option given too early, before its command, from one that no command has.
bool is_any_commands_option(std::string_view name)
{
    for (const Command &entry : commands()) {
        if (option_of(entry, name))
            return true;
    }
    return false;
}

// The edits that make `a` into `b`: a letter added, dropped or changed,
// or two neighbours swapped, each counted as one.
size_t edit_distance(std::string_view a, std::string_view b)
{
    // d[i][j] is the cost of making the first i letters of `a` into the first j of `b`. Row and
    // column 0 are the costs from and to the empty word, and each further cell needs those above
    // and to the left of it filled first.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped: "ab" to "ba" takes d[0][0] + 1 = 1 here, where two letters
            // changed would have made it 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A word the user may have meant, and what to suggest for it.
struct Meant {
    // Views the name it came from, which has to outlive the list.
    std::string_view word;
    std::string suggestion;
};

// "; did you mean X?" for the nearest of `meant` to `typed`, where one is
// near enough to be what was meant: its first letters (three or more), one
// edit, or two that keep the first letter ("mnt" for "mount", never "get"),
// always fewer than either word has letters. "" otherwise.
std::string did_you_mean(std::string_view typed, const std::vector<Meant> &meant)
{
    if (typed.empty())
        return "";
    size_t best = SIZE_MAX;
    const Meant *nearest = nullptr;
    for (const Meant &candidate : meant) {
        const std::string_view word = candidate.word;
        // A beginning counts as one edit however much is missing: "prog" is four letters short of
        // "progress" and would otherwise be too far off to be suggested.
        size_t edits =
            typed.size() >= 3 && word.starts_with(typed) ? 1 : edit_distance(typed, word);
        bool near = edits <= 1 || (edits == 2 && typed[0] == word[0]);
        // The strict comparison with `best` keeps the first of several equally near candidates, so
        // the order of `meant` decides between them.
        if (near && edits < std::min(typed.size(), word.size()) && edits < best) {
            best = edits;
            nearest = &candidate;
        }
    }
    return nearest ? "; did you mean " + nearest->suggestion + "?" : "";
}

// 'words', as a suggestion names a command. Built by appending: GCC 12
// takes the concatenation of a literal and a temporary string for an
// overlapping copy at -O2 (-Wrestrict).
std::string quoted(std::string_view words)
{
    std::string text;
    text.reserve(words.size() + 2);
    text += '\'';
    text += words;
    text += '\'';
    return text;
}

// The commands a word can begin (each command's first word, and a group's
// own words, as "bootmsg get" for "get"), or those of the group `group`.
std::vector<Meant> commands_meant(std::string_view group = {})
{
    std::vector<Meant> meant;
    for (const Command &entry : commands()) {
        std::string_view words = entry.words;
        size_t space = words.find(' ');
        // Within a group the word to compare is what follows the space, and the suggestion is
        // still the full command: for the group "bootmsg", "get" suggests 'bootmsg get'. A `group`
        // that is no group's name gives an empty list, and so no suggestion.
        if (!group.empty()) {
            if (space != std::string_view::npos && words.substr(0, space) == group)
                meant.push_back({words.substr(space + 1), quoted(words)});
        } else if (space == std::string_view::npos) {
            meant.push_back({words, quoted(words)});
        } else {
            meant.push_back({words.substr(space + 1), quoted(words)});
        }
    }
    return meant;
}

// The options of `entry` (none for nullptr) and those of every command.
std::vector<Meant> options_meant(const Command *entry)
{
    std::vector<Meant> meant;
    auto add = [&](std::string_view name) { meant.push_back({name, "--" + std::string(name)}); };
    if (entry) {
        for (const Option &option : entry->options)
            add(option.name);
    }
    for (const Option *option :
         {&kImageOption, &kDiskOption, &kWaitOption, &kHelpOption, &kVersionOption})
        add(option->name);
    return meant;
}

// The commands other than `entry` that take the option `name`: those of
// its own group where any do ("slots set-active" for "slots"), else all.
std::vector<std::string_view> others_taking(const Command &entry, std::string_view name)
{
    // Without a space find gives npos and substr keeps the whole word, so "slots" and "slots
    // set-active" are both in the group "slots".
    std::string_view group = entry.words.substr(0, entry.words.find(' '));
    std::vector<std::string_view> near, all;
    for (const Command &other : commands()) {
        if (&other == &entry || !option_of(other, name))
            continue;
        all.push_back(other.words);
        if (other.words.substr(0, other.words.find(' ')) == group)
            near.push_back(other.words);
    }
    return near.empty() ? all : near;
}

// Goes through the arguments once, left to right, and sorts them into words_. What has been read
// decides how the next argument is taken: a command's options are looked up in its own table entry
// and so must come after it, while --image, --disk, --wait, help and the version are taken on
// either side of it. Values are not checked here but in interpret.
class Reader {
public:
    explicit Reader(std::vector<std::string> args) : args_(std::move(args)) {}

    // Reads every argument; throws UsageError at the first that makes no
    // sense, leaving what was read so far in words().
    void read()
    {
        for (next_ = 0; next_ < args_.size();) {
            // next_ moves past the argument before it is handled: read_option takes a separate
            // value from there, and after a throw follows() looks from there on.
            const std::string &arg = args_[next_++];
            if (arg == "--") {
                // What comes after "--" goes to the program as it stands, a "--help" among it too;
                // moving next_ to the end ends the loop and leaves follows() nothing to find.
                words_.separator = true;
                words_.run.assign(args_.begin() + static_cast<long>(next_), args_.end());
                next_ = args_.size();
            } else if (arg == "-h" || arg == "--help") {
                words_.help = true;
            } else if (arg == "--version") {
                words_.version = true;
            } else if (arg.starts_with("--")) {
                // Tested after "--", "--help" and "--version", which begin the same way. A "-"
                // alone falls through to read_word, as it names standard input or output.
                read_option(arg.substr(2));
            } else if (arg.starts_with("-") && arg != "-") {
                unknown_option(arg.substr(1), arg);
            } else {
                read_word(arg);
            }
        }
    }

    const Words &words() const { return words_; }

    // Whether `flag` (or `other`) stands among the arguments not yet read,
    // before "--": help and the version are given even after a mistake.
    bool follows(std::string_view flag, std::string_view other = {}) const
    {
        for (size_t i = next_; i < args_.size() && args_[i] != "--"; i++) {
            if (args_[i] == flag || (!other.empty() && args_[i] == other))
                return true;
        }
        return false;
    }

private:
    [[noreturn]] void fail(const std::string &message) const
    {
        throw UsageError(words_.command_words, message);
    }

    // An option, `name` without its dashes, that the command (or the tool,
    // before the command) does not take; `typed` as it was given.
    [[noreturn]] void unknown_option(const std::string &name, const std::string &typed) const
    {
        // "bootmsg" alone counts as no command yet: its options belong to get, set, clear or test,
        // so one that comes too early is told to stand after the command.
        const bool command_known =
            words_.command != CommandId::kNone && words_.command != CommandId::kBootmsg;
        const Command *entry = command_known ? &command_by_id(words_.command) : nullptr;
        const bool dashes = typed.starts_with("--");
        if (dashes && !command_known && is_any_commands_option(name))
            fail("--" + name + " belongs after the command it is for");
        const std::string &command = words_.command_words;
        const std::string head = command.empty() ? "" : command + ": ";
        // Stays empty for a single dash or without a command, and the message is then the one for
        // an unknown option.
        std::vector<std::string_view> others;
        if (dashes && entry)
            others = others_taking(*entry, name);
        // With more than two commands taking the option, naming them would make the line too long
        // to help, so it says only that this command does not.
        if (others.size() > 2)
            fail(head + typed + " is not an option of " + command);
        if (!others.empty()) {
            fail(head + typed + " is an option of " + std::string(others[0]) +
                 (others.size() == 2 ? " and " + std::string(others[1]) : "") + ", not of " +
                 command);
        }
        fail(head + "unknown option " + typed + did_you_mean(name, options_meant(entry)));
    }

    void read_option(const std::string &text)
    {
        // Without "=" the name is the whole text. "--type=" has an inline value that is empty,
        // which is not the same as none: the next argument is then left alone, and interpret
        // refuses the empty TYPE.
        size_t equals = text.find('=');
        std::string name = text.substr(0, equals);
        std::optional<std::string> inline_value;
        if (equals != std::string::npos)
            inline_value = text.substr(equals + 1);
        bool repeatable = false;
        // Handled before the lookup in the command's entry, so that it may stand before the
        // command.
        if (name == "wait") {
            if (inline_value)
                fail("--wait takes no value");
            words_.wait = true;
            return;
        }

        // Does two jobs: it names the value in the message when that is missing, and, when empty,
        // says that the option takes none. --image and --disk get theirs here because they are
        // taken without a command.
        std::string_view placeholder = name == "disk" ? "FILE|DEVICE" : "NAME=FILE";
        if (name != "image" && name != "disk") {
            const Option *option = nullptr;
            if (words_.command != CommandId::kNone && words_.command != CommandId::kBootmsg)
                option = option_of(command_by_id(words_.command), name);
            // unknown_option does not return, so `option` is not null below.
            if (!option)
                unknown_option(name, "--" + name);
            placeholder = option->value;
            repeatable = option->repeatable;
        }
        std::string value;
        if (placeholder.empty()) {
            if (inline_value)
                fail("--" + name + " takes no value");
        } else if (inline_value) {
            value = *inline_value;
        } else if (next_ < args_.size()) {
            // The next argument is the value whatever it looks like, so a value may begin with a
            // dash, as "-" for a standard stream does.
            value = args_[next_++];
        } else {
            fail("--" + name + " needs " + std::string(placeholder));
        }

        if (name == "image" || name == "disk") {
            words_.images.push_back({value, name == "disk"});
            // Remembers where the value ended, for read_word to recognise a word that comes
            // directly after it.
            after_image_ = next_;
        } else if (repeatable) {
            // Values keep the order they were given in. Any other option goes into a map where
            // emplace leaves an existing key alone and reports it, so a flag given twice is
            // refused just like a value given twice.
            words_.repeated[name].push_back(value);
        } else if (!words_.options.emplace(name, value).second) {
            fail("--" + name + " is given twice");
        }
    }

    void read_word(const std::string &word)
    {
        if (words_.command == CommandId::kNone) {
            // A command's name wins over a FILE given apart: in "--image misc" followed by a
            // command, the command is taken, and the missing FILE is reported by interpret. For
            // "--image misc misc.img" after_image_ is 2 and next_, already past the word, is 3, so
            // the word directly follows the value.
            words_.command = command_named(word);
            // "--image misc misc.img": the image's FILE given apart.
            if (words_.command == CommandId::kNone && !words_.images.empty() &&
                after_image_ + 1 == next_ && !words_.images.back().disk &&
                words_.images.back().text.find('=') == std::string::npos) {
                const std::string &name = words_.images.back().text;
                fail("--image " + name + ": give NAME=FILE; did you mean --image " + name + "=" +
                     word + "?");
            }
            if (words_.command == CommandId::kNone)
                fail("unknown command '" + word + "'" + did_you_mean(word, commands_meant()));
            words_.command_words = word;
        } else if (words_.command == CommandId::kBootmsg) {
            // The subcommand is looked up together with its group; a bare "get" would not be the
            // entry meant.
            CommandId sub = command_named("bootmsg " + word);
            if (sub == CommandId::kNone)
                fail("bootmsg: unknown command '" + word + "' (get, set, clear or test)" +
                     did_you_mean(word, commands_meant("bootmsg")));
            words_.command = sub;
            words_.command_words = "bootmsg " + word;
        } else if ((words_.command == CommandId::kSlots || words_.command == CommandId::kSuper) &&
                   words_.positionals.empty() &&
                   command_named(words_.command_words + " " + word) != CommandId::kNone) {
            // "slots init", "super show": a group that is a command itself.
            words_.command_words += " " + word;
            // Only before the first positional: after one, a word that happens to be a
            // subcommand's name is an argument. Once the command has changed, the test above
            // fails, and later words are positionals.
            words_.command = command_named(words_.command_words);
        } else {
            // How many the command takes is not known here; interpret compares the count with its
            // entry.
            words_.positionals.push_back(word);
        }
    }

    std::vector<std::string> args_;
    // The first argument not yet read; equal to args_.size() when read() ends without a throw.
    size_t next_ = 0;
    // The argument after the last --image or --disk value.
    size_t after_image_ = 0;
    Words words_;
};

// A last argument written "SOURCE..." may be given once or more.
bool takes_more(std::string_view arguments) { return arguments.ends_with("..."); }

size_t count_words(std::string_view text)
{
    // Counts the places where a word begins, so spaces in a row make no difference: "A B..." has 2
    // words.
    size_t count = 0;
    bool in_word = false;
    for (char c : text) {
        if (c != ' ' && !in_word)
            count++;
        in_word = c != ' ';
    }
    return count;
}

Image image_given(const std::string &text, const std::string &command)
{
    // Splits at the first "=", so the FILE may hold more of them, though the name cannot:
    // "misc=a=b.img" is the image "misc" in "a=b.img".
    size_t equals = text.find('=');
    if (equals == std::string::npos)
        throw UsageError(command, "--image " + text + ": give NAME=FILE");
    Image image{text.substr(0, equals), text.substr(equals + 1)};
    if (image.name.empty() || image.path.empty())
        throw UsageError(command, "--image " + text + ": give NAME=FILE, neither empty");
    // The listing names a partition after a tab, up to an apostrophe or the
    // line's end: a name holding any of these could not be read back whole.
    if (image.name.find_first_of("\t\n'") != std::string::npos)
        throw UsageError(command,
                         "--image " + text +
                             ": a partition name cannot hold a tab, a line end or an apostrophe");
    if (image.name.size() > kLongestPartitionName)
        throw UsageError(command, "--image " + text + ": a partition name has at most " +
                                      std::to_string(kLongestPartitionName) + " bytes");
    return image;
}

// A whole number from 1 to `most` (at most INT_MAX), as `option` takes it.
int whole_number(const std::string &text, const std::string &command, const std::string &option,
                 int most)
{
    // -1 stands for an empty text or a character that is no digit. The loop ends once n passes
    // `most`, so n * 10 + 9 fits in a long long however long the text: with 86400 as the most,
    // "99999999999" ends at 99999 and is refused.
    long long n = text.empty() ? -1 : 0;
    for (size_t i = 0; i < text.size() && n >= 0 && n <= most; i++)
        n = text[i] >= '0' && text[i] <= '9' ? n * 10 + (text[i] - '0') : -1;
    if (n < 1 || n > most)
        throw UsageError(command, option + " " + text + ": give a whole number from 1 to " +
                                      std::to_string(most));
    return static_cast<int>(n);
}

// A block map describes one raw image: as a file of its own beside the
// image, never in the same stream.
void interpret_bmap(const std::string &command, CommandId id, const Invocation &invocation)
{
    // The checks below read the destination, format, sources and --json, so interpret has to fill
    // those in before it calls this.
    if (!invocation.bmap)
        return;
    const std::string &map = *invocation.bmap;
    if (map.empty())
        throw UsageError(command, command + ": --bmap needs a FILE");
    if (invocation.no_bmap)
        throw UsageError(command, command + ": --bmap and --no-bmap cannot go together");
    // For read the map is written, and "-" competes for standard output; for the other commands it
    // is read, and "-" competes for standard input.
    if (id == CommandId::kRead) {
        if (invocation.read_format == ReadFormat::kAndroidSparse)
            throw UsageError(command, command + ": --bmap with --android-sparse: a block map "
                                                "describes a raw image");
        if (map == invocation.destination && map != kStandardStream)
            throw UsageError(command, command + ": --bmap " + map + " is DEST itself");
        if (map == kStandardStream &&
            (invocation.destination == kStandardStream || invocation.json))
            throw UsageError(command, command +
                                          ": --bmap - goes to standard output, which DEST - or "
                                          "--json take");
        return;
    }
    if (invocation.sources.size() > 1)
        throw UsageError(command, command +
                                      ": --bmap with several SOURCEs: a block map describes one "
                                      "raw image, not the pieces of a sparse one");
    // Needs at least one SOURCE: a command other than read that takes --bmap must have one among
    // its required arguments.
    if (map == kStandardStream && invocation.sources[0] == kStandardStream)
        throw UsageError(command,
                         command + ": --bmap - and SOURCE - cannot both be standard input");
}

// Turns the words into an Invocation or throws UsageError at the first mistake. The order matters:
// images, then the command and its number of arguments, then each option alone, and last the
// options that exclude each other, which compare fields filled in before. Moving a check changes
// which message a line with several mistakes gets.
Invocation interpret(const Words &words)
{
    const std::string &command = words.command_words;
    Invocation invocation;
    // What an --image says is checked first: "--image misc" alone is
    // missing its FILE before it is missing a command.
    std::set<std::string> names;
    // Counts the named images alone; a disk neither adds to it nor has a name to be given twice.
    size_t image_count = 0;
    for (const auto &[text, disk] : words.images) {
        if (disk) {
            if (text.empty())
                throw UsageError(command, "--disk needs a FILE or a DEVICE");
            invocation.images.push_back({"", text, true});
            continue;
        }
        image_count++;
        invocation.images.push_back(image_given(text, command));
        if (!names.insert(invocation.images.back().name).second)
            throw UsageError(command, "--image " + text + ": the name " +
                                          invocation.images.back().name + " is given twice");
    }
    if (image_count > kMostImages)
        throw UsageError(command, "at most " + std::to_string(kMostImages) +
                                      " images: the library's table holds no more partitions");
    // These two are refused before command_by_id, which is thus asked only about a complete
    // command.
    if (words.command == CommandId::kNone)
        throw UsageError("", "no command given");
    if (words.command == CommandId::kBootmsg)
        throw UsageError(command, "bootmsg needs get, set, clear or test");

    const Command &entry = command_by_id(words.command);
    // The entry's arguments text gives both the number of positionals and their names in messages,
    // so its words must stay one per argument.
    size_t wanted = count_words(entry.arguments);
    if (words.positionals.size() < wanted) {
        std::string_view missing = entry.arguments;
        // Drops one name for each positional given: for "A B..." with one given, "B..." is left,
        // and the message says "B".
        for (size_t i = 0; i < words.positionals.size(); i++)
            missing = missing.substr(missing.find(' ') + 1);
        missing = missing.substr(0, missing.find(' '));
        if (missing.ends_with("..."))
            missing.remove_suffix(3);
        throw UsageError(command, command + ": " + std::string(missing) + " is missing");
    }
    // A mistyped subcommand of slots or super was kept as a positional by read_word; where it is
    // one too many, the group's commands are suggested for it here.
    if (words.positionals.size() > wanted && !takes_more(entry.arguments))
        throw UsageError(command,
                         command + ": unexpected argument '" + words.positionals[wanted] + "'" +
                             did_you_mean(words.positionals[wanted], commands_meant(command)));
    if (words.separator && !entry.runs_program)
        throw UsageError(command, command + ": nothing may follow --");
    if (words.separator && words.run.empty())
        throw UsageError(command, command + ": -- must be followed by a COMMAND to run");

    invocation.command = words.command;
    invocation.wait = words.wait;

    // Gives "" for a flag that was given and nullopt for one that was not, hence has_value() below
    // rather than a look at the text.
    auto option = [&](std::string_view name) -> std::optional<std::string> {
        auto found = words.options.find(name);
        return found == words.options.end() ? std::nullopt : std::optional(found->second);
    };
    invocation.json = option("json").has_value();
    invocation.raw_file = option("raw");
    invocation.erase_first = option("erase").has_value();
    invocation.read_only = option("read-only").has_value();
    invocation.fs_type = option("type").value_or("");
    if (auto blocks = option("blocks"))
        invocation.blocks = whole_number(*blocks, command, "--blocks", INT_MAX);
    invocation.zero = option("zero").has_value();
    invocation.erase_rest = option("erase-rest").has_value();
    if (auto size = option("size"))
        invocation.size = byte_count(*size, command);
    // With both given the second would win; the pair is refused further down.
    if (option("sparse"))
        invocation.read_format = ReadFormat::kSparse;
    if (option("android-sparse"))
        invocation.read_format = ReadFormat::kAndroidSparse;
    invocation.bmap = option("bmap");
    invocation.no_bmap = option("no-bmap").has_value();
    invocation.as_is = option("as-is").has_value();
    // A number of slots for "slots init" alone; with another command the value is not looked at
    // here. Each text let through is a single digit, so its distance from '0' is the count: "3"
    // gives 3.
    if (auto slots = option("slots"); slots && words.command == CommandId::kSlotsInit) {
        if (*slots != "1" && *slots != "2" && *slots != "3" && *slots != "4")
            throw UsageError(command, "--slots " + *slots + ": give a number of slots, 1 to 4");
        invocation.slot_count = static_cast<unsigned>((*slots)[0] - '0');
    }
    if (auto progress = option("progress")) {
        if (*progress != "json")
            throw UsageError(command, "--progress " + *progress +
                                          ": give json (the bar is drawn without it)");
        invocation.progress_json = true;
    }
    if (auto listen = option("listen")) {
        invocation.listen = *listen;
        // Called for its check alone, its result dropped: a bad address is reported now, as a
        // usage error that names the command.
        try {
            fastboot::parse_listen_address(*listen);
        } catch (const Failure &failure) {
            throw UsageError(command, failure.what());
        }
    }
    if (auto limit = option("download-limit")) {
        invocation.download_limit = byte_count(*limit, command, "--download-limit");
        // A download's size is sent as 8 hexadecimal digits, and the
        // client's smallest piece holds a header and a few blocks.
        if (*invocation.download_limit < 64 * 1024 || *invocation.download_limit > 0xFFFFF000ULL)
            throw UsageError(command, "--download-limit " + *limit +
                                          ": give from 64K up to 4095M (the protocol says a "
                                          "download's size in 32 bits)");
    }
    // At most a day: poll counts the waits in milliseconds, in an int.
    if (auto patience = option("patience"))
        invocation.patience =
            std::chrono::seconds(whole_number(*patience, command, "--patience", 86400));
    invocation.reboot = option("reboot").has_value();
    // Each pair ties an option's name to the field it fills, so both go through the same check; an
    // empty refusal means the name is acceptable.
    for (auto [name, value] :
         {std::pair{"product", &invocation.product}, std::pair{"serialno", &invocation.serialno}}) {
        *value = option(name);
        const std::string why = *value ? fastboot::name_refusal(name, **value) : "";
        if (!why.empty())
            throw UsageError(command, "--" + std::string(name) + ": " + why);
    }
    if (invocation.reboot && !invocation.images.empty())
        throw UsageError(command, command + ": --reboot restarts the machine, which --image and "
                                            "--disk do not work on");
    if (!words.positionals.empty())
        invocation.name = words.positionals[0];
    // The second positional exists because of the count above, as long as the entry's arguments
    // keep two words; read below depends on the same.
    if (words.command == CommandId::kMount)
        invocation.mount_point = words.positionals[1];
    if (words.command == CommandId::kRead)
        invocation.destination = words.positionals[1];
    if (words.command == CommandId::kWrite || words.command == CommandId::kVerify)
        invocation.sources.assign(words.positionals.begin() + 1, words.positionals.end());
    invocation.run = words.run;

    if (invocation.raw_file && invocation.raw_file->empty())
        throw UsageError(command, command + ": --raw needs a FILE");
    if (invocation.json && invocation.raw_file == kStandardStream)
        throw UsageError(command, command +
                                      ": --raw - and --json cannot go together: the record alone "
                                      "goes to standard output");
    auto repeated_values = [&](std::string_view name) {
        auto found = words.repeated.find(name);
        return found == words.repeated.end() ? std::vector<std::string>() : found->second;
    };
    // Gets `option` itself, to look up what it needs by name, and runs once the fields above are
    // set.
    interpret_boot_options(command, option, repeated_values("recovery-arg"), words.positionals,
                           &invocation);
    interpret_super_options(command, option, repeated_values("group"), repeated_values("partition"),
                            words.positionals, &invocation);
    // Standard input can be read through only once, so a second "-" would find nothing left.
    if (std::count(invocation.sources.begin(), invocation.sources.end(), kStandardStream) > 1)
        throw UsageError(command, command + ": - (standard input) can be only one of the SOURCEs");
    if (option("sparse") && option("android-sparse"))
        throw UsageError(command, command + ": --sparse and --android-sparse cannot go together");
    interpret_bmap(command, words.command, invocation);
    // Several SOURCEs are the pieces of an Android sparse image, which
    // --as-is would never read as one.
    if (invocation.as_is && invocation.sources.size() > 1)
        throw UsageError(command, command +
                                      ": --as-is with several SOURCEs: they would be the pieces "
                                      "of an Android sparse image, which --as-is does not read");
    if (invocation.destination == kStandardStream && invocation.json)
        throw UsageError(command, command +
                                      ": DEST - and --json cannot go together: the partition's "
                                      "bytes alone go to standard output");
    // "--size 1000" is refused, as 1000 is no multiple of 1024; "--size 3K" is 3072 and passes.
    if (invocation.read_format == ReadFormat::kAndroidSparse && invocation.size &&
        *invocation.size % 1024 != 0)
        throw UsageError(command, command + ": --size " + std::to_string(*invocation.size) +
                                      " with --android-sparse: an Android sparse image holds a "
                                      "whole number of KiB");
    if (option("type") && invocation.fs_type.empty())
        throw UsageError(command, command + ": --type needs a TYPE");
    // A "--" with nothing after it was refused above, so this is for a line without any "--".
    if (words.command == CommandId::kExec && invocation.run.empty())
        throw UsageError(command, command + ": give -- PROGRAM [ARG]...");
    return invocation;
}

}  // namespace

// Reads the words, answers help or the version if asked for, and only then checks the rest, so
// "--help" works on a line that lacks arguments or has wrong ones. The arguments start after
// argv[0], so argc must be at least 1.
Invocation parse_arguments(int argc, char **argv)
{
    Reader reader(std::vector<std::string>(argv + 1, argv + argc));
    try {
        reader.read();
    } catch (const UsageError &) {
        // A mistake is dropped only if help or the version was read before it or stands after it;
        // otherwise the same exception goes on to the caller.
        if (!reader.words().help && !reader.follows("--help", "-h") && !reader.words().version &&
            !reader.follows("--version"))
            throw;
    }
    const Words &words = reader.words();
    // Holds just the command read so far, kNone if there was none, and the flag for what was
    // asked. Help is looked at first and wins over the version.
    Invocation asked;
    asked.command = words.command;
    if (words.help || reader.follows("--help", "-h")) {
        asked.help = true;
        return asked;
    }
    if (words.version || reader.follows("--version")) {
        asked.version = true;
        return asked;
    }
    return interpret(words);
}

}  // namespace varnel::tool
