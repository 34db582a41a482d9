// SPDX-License-Identifier: Apache-2.0
// The varnel tool's boot message fields, its two layouts of "misc" and the
// A/B slot metadata, run as a user runs them on "misc" images built byte
// by byte here from the layouts, the slot metadata's CRC32 computed here
// with a table of the test's own and checked against zlib's.
#include <zlib.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using nlohmann::json;
using vt::describe;
using vt::lines;
using vt::run_tool;
using vt::ToolRun;

// Runs the varnel tool against a 1 MiB "misc" image and checks its exit status, its output and the
// image afterwards. Most tests build a starting image, build the image they expect from the same
// layouts and helpers, run the tool through the ToolBoot fixture and compare all the bytes, so a
// stray write anywhere shows. The two boot message layouts and the slot metadata share one
// tension: the legacy record and the metadata both start at byte 2048, and several tests turn on
// that overlap. Exit status 2 stands for a refused command line, 1 for a refusal or mismatch that
// comes from the data.
constexpr size_t MiB = 1 << 20;
constexpr char kMiscPath[] = "/images/misc.img";

// The layouts, as the tests build them.
struct Field {
    std::string name;
    size_t offset;  // in the message
    size_t size;
};
// Tests find a field's place in the image as the layout's offset plus the field's own, so the
// status field of the legacy layout lies at 2048 + 32 = 2080.
struct Layout {
    std::string name;
    size_t offset;  // of the message, in "misc"
    size_t size;
    std::vector<Field> fields;
};
// The fields fill the record with no gap: recovery ends at 64 + 1024 = 1088. The command field
// covers bytes 2048 to 2079, exactly where the slot metadata lies. Keep the order of the fields,
// since tests reach them by index: 0 is command, 1 status, 2 recovery.
const Layout kLegacy = {
    "legacy", 2048, 1088, {{"command", 0, 32}, {"status", 32, 32}, {"recovery", 64, 1024}}};
// This message ends at byte 2047, just before the slot metadata, so both fit in one image. The
// listed fields stop at 832 + 32 = 864; the bytes from there to 2047 belong to no field here and
// must come through a set of single fields unchanged. Stage has index 3 and exists in this layout
// only.
const Layout kAb = {
    "ab",
    0,
    2048,
    {{"command", 0, 32}, {"status", 32, 32}, {"recovery", 64, 768}, {"stage", 832, 32}}};

// CRC32 (reflected, polynomial 0xEDB88320) from a table computed here, a
// path of its own beside the tool's zlib.
uint32_t crc32_of(const std::string &bytes)
{
    // Built once, on the first call. Entry n is what the byte n leaves after eight shifts, taking
    // in the polynomial each time a 1 bit falls out: 128 shifts down to 1 in seven steps and the
    // eighth gives 0xEDB88320.
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The register starts with all bits set and is inverted at the end, as zlib does it, so an
    // empty input gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// One slot's 16-bit word, unpacked. Values must stay within their bits, as metadata() does not
// mask them: priority up to 15, tries up to 7, reserved up to 0x7f. A larger one would spill into
// its neighbour.
struct Slot {
    unsigned priority;
    unsigned tries;
    bool successful;
    bool verity;
    unsigned reserved;  // the word's bits 9-15
    bool operator==(const Slot &) const = default;
};

// The 32 bytes of slot metadata: slot_suffix[4], magic, version, the slot
// count and recovery tries in one byte, 2 reserved bytes, 4 slots of 2
// bytes, 8 reserved bytes, the CRC32 of bytes 0-27 (`bad_crc` flips it).
std::string metadata(const std::vector<Slot> &slots, unsigned count = 2, unsigned version = 1,
                     bool bad_crc = false, const std::string &suffix = "_a")
{
    // Starting from zeros leaves a short suffix padded with NULs, and slots that are not given as
    // words of 0. The count is written as told and not taken from `slots`, so a test can store
    // four words and count three. Give at most four slots: a fifth would fall on byte 20, among
    // the reserved bytes.
    std::string m(32, '\0');
    std::memcpy(m.data(), suffix.data(), std::min<size_t>(suffix.size(), 4));
    // The magic, 0x42414342 ("BACB" as the number reads), little-endian.
    for (int i = 0; i < 4; i++)
        m[4 + i] = static_cast<char>(0x42414342u >> (8 * i));
    m[8] = static_cast<char>(version);
    // The count takes bits 0-2 and the recovery tries the bits from 3 up: a count of 2 gives 2 |
    // 24 = 0x1a. The 3 tries are what the slots test expects to see shown.
    m[9] = static_cast<char>(count | 3 << 3);
    m[10] = '\x5a';  // reserved bytes that must survive
    m[11] = '\xa5';
    for (size_t i = 0; i < slots.size(); i++) {
        const Slot &s = slots[i];
        // Priority is in bits 0-3, tries in 4-6, successful in bit 7, verity in bit 8. {15, 0,
        // true, false, 0} gives 0x008f, stored as 8f 00; {14, 5, false, true, 0x7f} gives 0xff5e,
        // stored as 5e ff.
        unsigned word = s.priority | s.tries << 4 | (s.successful ? 1u : 0u) << 7 |
                        (s.verity ? 1u : 0u) << 8 | s.reserved << 9;
        m[12 + 2 * i] = static_cast<char>(word & 0xFF);
        m[13 + 2 * i] = static_cast<char>(word >> 8);
    }
    // Reserved bytes again, 0x44 to 0x4b, not zero so that a tool clearing them would be noticed.
    for (size_t i = 20; i < 28; i++)
        m[i] = static_cast<char>(0x30 + i);
    // This has to come after every other byte is in place, since it covers bytes 0-27. A bad CRC
    // differs from the right one in its lowest bit alone, which a later test relies on when it
    // works out one from the other.
    uint32_t crc = crc32_of(m.substr(0, 28)) ^ (bad_crc ? 1u : 0u);
    for (int i = 0; i < 4; i++)
        m[28 + i] = static_cast<char>(crc >> (8 * i));
    return m;
}

// The reverse of the packing in metadata(), for looking at what the tool wrote.
Slot slot_in(const std::string &m, size_t i)
{
    // The casts to unsigned char matter where char is signed: a byte such as 0x8f would otherwise
    // widen to a negative number and set all the higher bits of the word.
    unsigned word = static_cast<unsigned char>(m[12 + 2 * i]) |
                    static_cast<unsigned>(static_cast<unsigned char>(m[13 + 2 * i])) << 8;
    return {word & 0xF, word >> 4 & 7, (word >> 7 & 1) != 0, (word >> 8 & 1) != 0, word >> 9};
}

uint32_t stored_crc(const std::string &m)
{
    uint32_t crc = 0;
    for (int i = 0; i < 4; i++)
        crc |= static_cast<uint32_t>(static_cast<unsigned char>(m[28 + i])) << (8 * i);
    return crc;
}

// Text of `length` bytes that JSON and a command line carry as they are.
std::string text_of(size_t length)
{
    std::string text;
    // The characters run from '!' to '~', so no space, control character or NUL appears. The
    // length shifts the sequence, so texts of neighbouring lengths differ from their first
    // character: 31 starts with '@', 32 with 'A'.
    for (size_t i = 0; i < length; i++)
        text += static_cast<char>('!' + (i * 7 + length) % 94);
    return text;
}

// The bytes `text` gives a field: the text, then NULs to its end.
std::string field_bytes(const std::string &text, size_t size)
{
    // The text must be no longer than `size`, as the copy does not check it. The NULs stand for
    // the whole rest of the field, so an older, longer text must leave no tail behind.
    std::string bytes(size, '\0');
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

// Each call of varnel() is a separate run of the tool, so what one run leaves for the next is only
// what it wrote to files. misc() reads the image afresh each time.
class ToolBoot : public vt::SandboxTest {
protected:
    void make_misc(const std::string &bytes) { vt::write_file(kMiscPath, bytes); }
    std::string misc() { return vt::read_file(kMiscPath); }
    ToolRun varnel(std::vector<std::string> args)
    {
        // The image option goes in front of the subcommand, which lets the tests list just the
        // arguments they are about.
        args.insert(args.begin(), {"--image", std::string("misc=") + kMiscPath});
        return run_tool(args);
    }
};

TEST(Crc32, TheTestsOwnTableAgreesWithZlib)
{
    const std::string check = "123456789";
    // The standard check value of this CRC32. It pins the table to a known number, while the
    // comparison below uses 28 bytes, the length the slot metadata's CRC covers.
    EXPECT_EQ(crc32_of(check), 0xCBF43926u);
    const std::string bytes = vt::pattern(28, 3);
    EXPECT_EQ(crc32_of(bytes),
              crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
}

// Each field of each layout, at its longest and one byte past it, given as
// its option: a text that fits replaces the field whole and leaves every
// other byte of "misc"; one that does not is refused, "misc" untouched.
TEST_F(ToolBoot, EachFieldRoundTripsUpToItsSizeAndALongerTextIsRefused)
{
    struct Case {
        const Layout *layout;
        std::string field;
        std::vector<std::string> options;  // what sets it
        std::string text;                  // what it then holds
        bool fits;
    };
    std::vector<Case> cases;
    for (const Layout *layout : {&kLegacy, &kAb}) {
        for (const Field &field : layout->fields) {
            // A text must leave room for one NUL, so it fits only when shorter than its field: for
            // the 32 bytes of command, 31 characters are taken and 32 are refused.
            for (size_t length : {size_t{0}, size_t{1}, field.size - 1, field.size}) {
                std::string text = text_of(length);
                cases.push_back(
                    {layout, field.name, {"--" + field.name, text}, text, length < field.size});
            }
        }
        // recovery's arguments, one a line after "recovery".
        size_t room = layout->fields[2].size - 1 - std::string("recovery\n\n").size();
        // The wrapping "recovery\n" and the closing line end cost 10 bytes and the NUL one more.
        // In the legacy layout that leaves 1024 - 1 - 10 = 1013 for the argument, in the other 768
        // - 1 - 10 = 757; one more character must be refused.
        for (size_t length : {room, room + 1}) {
            std::string longest(length, 'w');
            cases.push_back({layout,
                             "recovery",
                             {"--recovery-arg", longest},
                             "recovery\n" + longest + "\n",
                             length == room});
        }
        cases.push_back({layout,
                         "recovery",
                         {"--recovery-arg", "--wipe_data", "--recovery-arg", "--locale=en_GB"},
                         "recovery\n--wipe_data\n--locale=en_GB\n",
                         true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout->name + " " + c.field + " " + std::to_string(c.text.size()));
        // Each case starts from a fresh pattern, so no case sees another's writes. The legacy
        // cases are written without --force, so this pattern must not hold the slot metadata's
        // magic at byte 2052, or the tool would refuse them.
        const std::string before = vt::pattern(MiB, 40);
        make_misc(before);
        std::vector<std::string> args = {"bootmsg", "set", "--layout", c.layout->name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun set = varnel(args);
        if (!c.fits) {
            // A text too long for its field counts as a bad command line, hence 2 and not 1.
            EXPECT_EQ(set.status, 2) << describe(set);
            EXPECT_NE(set.err.find("its field holds"), std::string::npos) << set.err;
            EXPECT_TRUE(misc() == before) << "misc changed";
            continue;
        }
        EXPECT_EQ(set.status, 0) << describe(set);
        // The result is used without a check for the end, so a case's field name has to be one its
        // layout lists.
        const Field &field = *std::find_if(c.layout->fields.begin(), c.layout->fields.end(),
                                           [&](const Field &f) { return f.name == c.field; });
        std::string expected = before;
        expected.replace(c.layout->offset + field.offset, field.size,
                         field_bytes(c.text, field.size));
        // Compared inside EXPECT_TRUE, a failure prints just the note; EXPECT_EQ would print both
        // images, a megabyte each.
        EXPECT_TRUE(misc() == expected) << "only the field changed, whole";

        ToolRun get = varnel({"bootmsg", "get", "--layout", c.layout->name, "--field", c.field});
        EXPECT_EQ(get.status, 0) << describe(get);
        EXPECT_TRUE(get.out == c.text + "\n") << get.out;
        // The same value is read back a second way, as JSON, where quotes and backslashes in the
        // text must survive the escaping.
        ToolRun as_json = varnel({"bootmsg", "get", "--layout", c.layout->name, "--json"});
        EXPECT_EQ(json::parse(as_json.out)[c.field], c.text);
        EXPECT_EQ(varnel({"bootmsg", "test", "--layout", c.layout->name, c.field, c.text}).status,
                  0);
        // One character more must be reported as different, status 1. With 31 characters in
        // command the value asked about has 32 and could never be stored, yet that is still a
        // plain "no" and not a command line error.
        EXPECT_EQ(
            varnel({"bootmsg", "test", "--layout", c.layout->name, c.field, c.text + "x"}).status,
            1);
        EXPECT_TRUE(misc() == expected) << "reading wrote nothing";
    }
}

TEST_F(ToolBoot, TheFieldsGivenAreReplacedAndTheOthersKept)
{
    for (const Layout *layout : {&kLegacy, &kAb}) {
        SCOPED_TRACE(layout->name);
        const std::string before = vt::pattern(MiB, 41);
        make_misc(before);
        // The options are deliberately not in the order of the fields: where a text lands must
        // depend on its name alone.
        std::vector<std::string> args = {
            "bootmsg",        "set",         "--layout",  layout->name,   "--status", "done",
            "--recovery-arg", "--wipe_data", "--command", "boot-recovery"};
        if (layout == &kAb)
            args.insert(args.end(), {"--stage", "2/3"});
        ToolRun set = varnel(args);
        EXPECT_EQ(set.status, 0) << describe(set);
        std::string expected = before;
        // Each call changes `expected` further, so it always holds the sum of the sets so far.
        // Because the whole field is replaced, a shorter text also clears what was there.
        auto put = [&](size_t field, const std::string &text) {
            const Field &f = layout->fields[field];
            expected.replace(layout->offset + f.offset, f.size, field_bytes(text, f.size));
        };
        put(0, "boot-recovery");
        put(1, "done");
        put(2, "recovery\n--wipe_data\n");
        if (layout == &kAb)
            put(3, "2/3");
        EXPECT_TRUE(misc() == expected);

        // The display escapes the recovery field's line ends, one field a
        // line.
        ToolRun get = varnel({"bootmsg", "get", "--layout", layout->name});
        EXPECT_EQ(get.status, 0) << describe(get);
        // The last "\n" of the recovery line ends the printed line; the two escaped ones before it
        // belong to the field.
        std::string shown = "command:  boot-recovery\n"
                            "status:   done\n"
                            "recovery: recovery\\n--wipe_data\\n\n";
        if (layout == &kAb)
            shown += "stage:    2/3\n";
        EXPECT_EQ(get.out, shown);
        EXPECT_EQ(get.err, "");

        // Only the status now: the rest stays as just set.
        EXPECT_EQ(varnel({"bootmsg", "set", "--layout", layout->name, "--status", "ok"}).status, 0);
        // "ok" is shorter than "done", so this also checks that the last two letters of the old
        // status are gone.
        put(1, "ok");
        EXPECT_TRUE(misc() == expected);
    }
}

TEST_F(ToolBoot, AFieldWithoutANulIsCutAtItsOwnSizeAndAnErasedOneHoldsNothing)
{
    for (const Layout *layout : {&kLegacy, &kAb}) {
        SCOPED_TRACE(layout->name);
        std::string bytes(MiB, '\0');
        // The pattern fills what the fields do not, which matters for the ab layout with its bytes
        // from 864 on.
        std::string message = vt::pattern(layout->size, 42);
        // Each field filled to its end with one letter, no NUL: the next
        // field's bytes differ, so any running on would show.
        char letter = 'A';
        for (const Field &field : layout->fields)
            message.replace(field.offset, field.size, std::string(field.size, letter++));
        bytes.replace(layout->offset, layout->size, message);
        make_misc(bytes);
        ToolRun got = varnel({"bootmsg", "get", "--layout", layout->name, "--json"});
        EXPECT_EQ(got.status, 0) << describe(got);
        json fields = json::parse(got.out);
        // The letters must start over, so that each field is compared with the one it was filled
        // with: 32 times A for command, 32 times B for status, and so on.
        letter = 'A';
        for (const Field &field : layout->fields)
            EXPECT_EQ(fields[field.name], std::string(field.size, letter++)) << field.name;
        EXPECT_EQ(fields["erased"], false);

        // Erased flash: every field holds nothing.
        bytes.replace(layout->offset, layout->size, std::string(layout->size, '\xff'));
        make_misc(bytes);
        got = varnel({"bootmsg", "get", "--layout", layout->name, "--json"});
        fields = json::parse(got.out);
        for (const Field &field : layout->fields)
            EXPECT_EQ(fields[field.name], "") << field.name;
        // An erased message gives the same empty fields as a zeroed one would, so this flag is
        // what tells that the bytes are 0xff.
        EXPECT_EQ(fields["erased"], true);
    }
}

TEST_F(ToolBoot, TheAbMessageIsWrittenAtOffsetZeroAndEveryOtherByteKept)
{
    std::string before = vt::pattern(MiB, 43);
    // Valid metadata is placed right behind the message. Writing with --layout=ab must succeed
    // without --force, as it ends at byte 2047.
    const std::string slots = metadata({{15, 0, true, false, 0}, {14, 7, false, false, 0}});
    before.replace(2048, 32, slots);
    make_misc(before);

    ToolRun set = varnel({"bootmsg", "set", "--layout=ab", "--command", "boot-recovery"});
    EXPECT_EQ(set.status, 0) << describe(set);
    EXPECT_EQ(set.err, "set the boot message at offset 0 of misc (--layout=ab): command "
                       "'boot-recovery'; status, recovery and stage as they were\n");
    std::string expected = before;
    // Only the 32 bytes of command change. The message on standard error names the three fields
    // that were left alone.
    expected.replace(0, 32, field_bytes("boot-recovery", 32));
    EXPECT_TRUE(misc() == expected);

    ToolRun raw = varnel({"bootmsg", "get", "--layout=ab", "--raw", "/tmp/message.bin"});
    EXPECT_EQ(raw.status, 0) << describe(raw);
    // The raw form is the whole message of 2048 bytes, including those no field covers.
    EXPECT_TRUE(vt::read_file("/tmp/message.bin") == expected.substr(0, 2048));

    const std::string whole = vt::pattern(2048, 44);
    vt::write_file("/tmp/whole.bin", whole);
    EXPECT_EQ(varnel({"bootmsg", "set", "--layout=ab", "--raw", "/tmp/whole.bin"}).status, 0);
    expected.replace(0, 2048, whole);
    EXPECT_TRUE(misc() == expected);
    // 1088 bytes is the length of a legacy record, so this is a raw file made for the other
    // layout. It is refused before a byte is written, not padded to 2048.
    vt::write_file("/tmp/short.bin", whole.substr(0, 1088));
    ToolRun wrong = varnel({"bootmsg", "set", "--layout=ab", "--raw", "/tmp/short.bin"});
    EXPECT_EQ(wrong.status, 1) << describe(wrong);
    EXPECT_EQ(wrong.err,
              "varnel: /tmp/short.bin is 1088 bytes; a boot message of --layout=ab is exactly "
              "2048\n");
    EXPECT_TRUE(misc() == expected);

    EXPECT_EQ(varnel({"bootmsg", "clear", "--layout=ab"}).status, 0);
    expected.replace(0, 2048, std::string(2048, '\0'));
    EXPECT_TRUE(misc() == expected);
    EXPECT_EQ(misc().substr(2048, 32), slots) << "the slot metadata kept";
}

// What misc's messages say of metadata whose CRC32 does not match: the one
// stored, then the one its bytes make.
std::string crc_words(const std::string &m)
{
    // The finished text takes 53 characters and its NUL, which fits.
    char text[80];
    std::snprintf(text, sizeof(text), "the CRC32 0x%08x, where its bytes make 0x%08x",
                  stored_crc(m), crc32_of(m.substr(0, 28)));
    return text;
}

// The magic alone makes the bytes A/B slot metadata: a CRC32 that does not
// match makes it damaged, not someone else's, and it is kept as a sound one
// is.
TEST_F(ToolBoot, TheLegacyRecordIsNotWrittenOverSlotMetadataUnlessForced)
{
    // Flipped bits past the magic, as a torn write leaves them.
    std::string torn = metadata({{15, 0, true, false, 0}, {14, 7, false, false, 0}});
    // Both bytes change after the CRC was made, and it is left as it was. Byte 9 now counts 7
    // slots, more than the four there is room for, and byte 14 is the low byte of slot b's word,
    // once 0x7e. The tool is expected to report the CRC32, not the odd count.
    torn[9] = '\x7f';
    torn[14] = '\xff';
    // Slot b is the active one here, so the expected message cannot come out right by always
    // naming the first slot.
    const std::string sound = metadata({{14, 7, false, false, 0}, {15, 0, true, false, 0}});
    const std::string bad_crc = metadata({{15, 0, true, false, 0}}, 2, 1, true);
    struct Kind {
        std::string name;
        std::string metadata;
        std::string what;  // the start of each message, after "varnel: "
    } kinds[] = {
        {"sound", sound,
         "misc holds A/B slot metadata at byte 2048 (version 1, 2 slots, slot b active),"
         " which this record would overwrite, and a bootloader would then reset the slots"},
        {"bad CRC32", bad_crc,
         "misc holds damaged A/B slot metadata at byte 2048 (it holds " + crc_words(bad_crc) +
             "), which this record would overwrite, and with it what is left of the slots' state"},
        {"torn", torn,
         "misc holds damaged A/B slot metadata at byte 2048 (it holds " + crc_words(torn) +
             "), which this record would overwrite, and with it what is left of the slots' state"},
    };
    vt::write_file("/tmp/record.bin", std::string(1088, 'r'));
    // These cover each way of writing the legacy record: single fields, a raw record and a clear,
    // with the layout named and without. Those without must behave as legacy, the layout used when
    // none is given.
    const std::vector<std::vector<std::string>> writes = {
        {"bootmsg", "set", "--command", "boot-recovery"},
        {"bootmsg", "set", "--status", "x"},
        {"bootmsg", "set", "--raw", "/tmp/record.bin"},
        {"bootmsg", "set", "--layout=legacy", "--recovery", "x"},
        {"bootmsg", "clear"},
        {"bootmsg", "clear", "--layout", "legacy"},
    };
    for (const Kind &kind : kinds) {
        std::string before = vt::pattern(MiB, 45);
        before.replace(2048, 32, kind.metadata);
        for (const auto &args : writes) {
            SCOPED_TRACE(kind.name + ": " + args[1] + " " + (args.size() > 2 ? args[2] : ""));
            // The image is made anew for each command, since the forced run at the end of the
            // round changes it.
            make_misc(before);
            ToolRun refused = varnel(args);
            EXPECT_EQ(refused.status, 1) << describe(refused);
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err, "varnel: " + kind.what +
                                       ": --layout=ab writes the boot message at offset 0 "
                                       "instead, --force overwrites the metadata all the same\n");
            EXPECT_TRUE(misc() == before) << "misc changed";

            std::vector<std::string> forced = args;
            forced.push_back("--force");
            ToolRun written = varnel(forced);
            EXPECT_EQ(written.status, 0) << describe(written);
            // The library's log of its write follows.
            EXPECT_EQ(lines(written.err).at(0),
                      "varnel: " + kind.what + "; overwriting it all the same (--force)")
                << written.err;
            // It is enough here that something was written; the tests above check which bytes a
            // set changes.
            EXPECT_FALSE(misc() == before);
        }
    }

    // Without the magic the bytes are the record's, written without a word.
    std::string before = vt::pattern(MiB, 45);
    std::string no_magic = sound;
    // This turns the first byte of the magic from 0x42 into 0x43. The CRC32 no longer matches
    // either, but without the magic that no longer counts as damage.
    no_magic[4] ^= 1;
    before.replace(2048, 32, no_magic);
    make_misc(before);
    ToolRun written = varnel({"bootmsg", "set", "--status", "x"});
    EXPECT_EQ(written.status, 0) << describe(written);
    EXPECT_EQ(written.err.find("varnel: "), std::string::npos) << written.err;
}

TEST_F(ToolBoot, GetTellsWhenMiscLooksLaidOutForAbSlots)
{
    std::string bytes(MiB, '\0');
    // The length is given because the text holds a NUL, at which the constructor would otherwise
    // stop.
    bytes.replace(0, 14, std::string("boot-recovery\0", 14));
    make_misc(bytes);
    ToolRun get = varnel({"bootmsg", "get"});
    EXPECT_EQ(get.status, 0) << describe(get);
    // An empty field shows its name and colon with no padding behind them. The hint about the
    // other layout goes to standard error, so output that a script reads stays the same.
    EXPECT_EQ(get.out, "command:\nstatus:\nrecovery:\n");
    EXPECT_EQ(get.err, "varnel: the boot message record at byte 2048 is empty, but misc holds a "
                       "boot message at offset 0: see --layout=ab\n");
    EXPECT_EQ(varnel({"bootmsg", "get", "--layout=legacy"}).err, "") << "asked, so not told";
    EXPECT_EQ(varnel({"bootmsg", "get", "--layout=ab", "--field", "command"}).out,
              "boot-recovery\n");

    bytes.replace(2048, 32, metadata({{15, 0, true, false, 0}, {14, 7, false, false, 0}}));
    make_misc(bytes);
    get = varnel({"bootmsg", "get", "--json"});
    EXPECT_EQ(get.status, 0) << describe(get);
    // The legacy command field lies over the metadata, whose first bytes are the suffix "_a"
    // followed by NULs, so that is what it reads as. Getting still succeeds with status 0 and only
    // adds a note.
    EXPECT_EQ(json::parse(get.out)["command"], "_a");
    EXPECT_EQ(get.err, "varnel: misc holds A/B slot metadata at byte 2048 (version 1, 2 slots, "
                       "slot a active) where this record lies: its boot message is at offset 0 "
                       "(--layout=ab), its slots are shown by 'varnel slots'\n");

    // Damage to the metadata changes the wording of the note but not the outcome, as the magic is
    // still there.
    const std::string damaged = metadata({{15, 0, true, false, 0}}, 2, 1, true);
    bytes.replace(2048, 32, damaged);
    make_misc(bytes);
    get = varnel({"bootmsg", "get"});
    EXPECT_EQ(get.status, 0) << describe(get);
    EXPECT_EQ(get.err, "varnel: misc holds damaged A/B slot metadata at byte 2048 (it holds " +
                           crc_words(damaged) +
                           ") where this record lies: its boot message is at offset 0 "
                           "(--layout=ab), its slots are shown by 'varnel slots'\n");
}

TEST_F(ToolBoot, SlotsShowsTheMetadataAsABootloaderReadsIt)
{
    std::string bytes = vt::pattern(MiB, 46);
    // The suffix says _b while slot a has the higher priority, which shows that the active slot
    // comes from the slots' words and not from the suffix. Slot b's reserved bits are all set and
    // must not leak into the values shown.
    bytes.replace(
        2048, 32,
        metadata({{15, 0, true, false, 0}, {14, 5, false, true, 0x7f}}, 2, 1, false, "_b"));
    make_misc(bytes);
    ToolRun shown = varnel({"slots"});
    EXPECT_EQ(shown.status, 0) << describe(shown);
    EXPECT_EQ(shown.out, "active: a\n"
                         "slot suffix: _b (the slot the bootloader last booted; it sets it "
                         "anew at each boot)\n"
                         "version: 1\n"
                         "recovery tries: 3\n"
                         "SLOT  PRIORITY  TRIES  SUCCESSFUL  VERITY_CORRUPTED\n"
                         "a           15      0  yes         no\n"
                         "b           14      5  no          yes\n");
    ToolRun as_json = varnel({"slots", "--json"});
    EXPECT_EQ(as_json.status, 0) << describe(as_json);
    // Both sides are parsed, so the order of keys and the spacing do not matter, but an extra or
    // absent key does.
    EXPECT_EQ(json::parse(as_json.out), json::parse(R"({
        "slot_suffix": "_b", "version": 1, "slot_count": 2, "recovery_tries_remaining": 3,
        "crc_valid": true, "active": "a",
        "slots": [
            {"slot": "a", "priority": 15, "tries_remaining": 0, "successful_boot": true,
             "verity_corrupted": false},
            {"slot": "b", "priority": 14, "tries_remaining": 5, "successful_boot": false,
             "verity_corrupted": true}]})"));

    // Which slot boots: the bootable one of the highest priority.
    struct Case {
        // A slot can boot when its priority is above 0 and it has tries left or has booted
        // successfully. In the first case a has priority 15 but neither, so b wins with priority 3
        // and one try. In the second both have priority 0, and the active slot is JSON's null.
        std::vector<Slot> slots;
        json active;
    } cases[] = {
        {{{15, 0, false, false, 0}, {3, 1, false, false, 0}}, "b"},  // a has no tries left
        {{{0, 7, true, false, 0}, {0, 7, true, false, 0}}, nullptr},
        {{{9, 2, false, false, 0}, {9, 0, true, false, 0}}, "a"},  // equals: the first
    };
    for (const Case &c : cases) {
        bytes.replace(2048, 32, metadata(c.slots));
        make_misc(bytes);
        EXPECT_EQ(json::parse(varnel({"slots", "--json"}).out)["active"], c.active);
    }
}

TEST_F(ToolBoot, SetActiveGivesTheSlotTheHighestPriorityAndANewCrc)
{
    // The chosen slot gets priority 15 and 7 tries and loses its successful mark, as it has to
    // prove itself again; its reserved bits stay. In the last case both slots start at 15: b goes
    // from {15, 1, true} to {15, 7, false}, and a drops to 14 with its single try and its marks
    // kept.
    struct Case {
        std::vector<Slot> before;
        std::string slot;
        std::vector<Slot> after;
    } cases[] = {
        // The other slot of priority 15 goes one below; its own state, and
        // the bits no field holds, stay.
        {{{15, 0, true, false, 0x55}, {14, 7, false, false, 0x2a}},
         "b",
         {{14, 0, true, false, 0x55}, {15, 7, false, false, 0x2a}}},
        {{{14, 7, false, false, 0}, {15, 0, true, true, 0}},
         "a",
         {{15, 7, false, false, 0}, {14, 0, true, true, 0}}},
        // A lower or unbootable other slot is left as it is.
        {{{3, 2, false, false, 0}, {0, 0, false, false, 0}},
         "a",
         {{15, 7, false, false, 0}, {0, 0, false, false, 0}}},
        {{{15, 1, true, true, 1}, {15, 1, true, false, 0}},
         "b",
         {{14, 1, true, true, 1}, {15, 7, false, false, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        std::string before = vt::pattern(MiB, 47);
        before.replace(2048, 32, metadata(c.before));
        make_misc(before);
        ToolRun set = varnel({"slots", "set-active", c.slot});
        EXPECT_EQ(set.status, 0) << describe(set);
        // Searching backwards from position 0 can match only at the start, so this checks how the
        // message begins and leaves the rest open.
        EXPECT_EQ(set.err.rfind("slot " + c.slot + " set active in misc: the bootloader tries " +
                                    c.slot + " first at the next boot",
                                0),
                  0u)
            << set.err;
        std::string now = misc();
        std::string expected = before;
        // metadata() makes the CRC32 for the new slots, so this comparison covers it along with
        // the suffix, the recovery tries and the reserved bytes.
        expected.replace(2048, 32, metadata(c.after));
        EXPECT_TRUE(now == expected) << "only the slots and the CRC32 changed";
        std::string m = now.substr(2048, 32);
        // The image comparison above only says that something differs; this one names the slot.
        for (size_t i = 0; i < c.after.size(); i++)
            EXPECT_EQ(slot_in(m, i), c.after[i]) << "slot " << i;
        EXPECT_EQ(stored_crc(m), crc32(0, reinterpret_cast<const Bytef *>(m.data()), 28))
            << "zlib finds the CRC32 good";
        EXPECT_EQ(json::parse(varnel({"slots", "--json"}).out)["active"], c.slot);
    }
}

// The metadata counts its slots, up to four: a slot it counts is set as a
// and b are, one it does not is refused, --force or not, naming those it
// has.
TEST_F(ToolBoot, SetActiveTakesOnlyTheSlotsTheMetadataCounts)
{
    // All four words are stored whatever the count says. Slot d has priority 15 on purpose: with a
    // count of 3 it lies outside the metadata's slots and must be neither lowered nor taken for
    // the active one.
    const std::vector<Slot> four = {{15, 0, true, false, 0},
                                    {14, 7, false, false, 0},
                                    {3, 2, false, false, 0},
                                    {15, 1, true, false, 0}};
    struct Case {
        unsigned count;
        std::string slot;
        std::string refusal;  // "" when it is set
    } cases[] = {
        {0, "a", "counts no slots: there is no slot a"},
        {1, "b", "counts 1 slot, a: there is no slot b"},
        {2, "c", "counts 2 slots, a and b: there is no slot c"},
        {2, "d", "counts 2 slots, a and b: there is no slot d"},
        {3, "d", "counts 3 slots, a, b and c: there is no slot d"},
        {3, "c", ""},
        {4, "d", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + c.slot);
        std::string before = vt::pattern(MiB, 50);
        before.replace(2048, 32, metadata(four, c.count));
        make_misc(before);
        if (!c.refusal.empty()) {
            // --force does not help here, unlike with the legacy record: there is no such slot to
            // set. The status is 1, as the letter itself is valid and only this metadata rules it
            // out.
            for (bool force : {false, true}) {
                std::vector<std::string> args = {"slots", "set-active", c.slot};
                if (force)
                    args.push_back("--force");
                ToolRun refused = varnel(args);
                EXPECT_EQ(refused.status, 1) << describe(refused);
                EXPECT_EQ(refused.err,
                          "varnel: misc's A/B slot metadata at byte 2048 " + c.refusal + "\n");
                EXPECT_TRUE(misc() == before) << "misc changed";
            }
            continue;
        }
        ToolRun set = varnel({"slots", "set-active", c.slot});
        EXPECT_EQ(set.status, 0) << describe(set);
        std::vector<Slot> after(four.begin(), four.end());
        // With a count of 3 and slot c chosen, a goes from 15 to 14, b stays at 14 and d keeps its
        // 15. With a count of 4 and d chosen, d is lowered here too, which the assignment after
        // the loop then replaces.
        for (unsigned i = 0; i < c.count; i++) {
            if (after[i].priority == 15)
                after[i].priority = 14;
        }
        after[c.slot[0] - 'a'] = {15, 7, false, false, 0};
        std::string expected = before;
        expected.replace(2048, 32, metadata(after, c.count));
        EXPECT_TRUE(misc() == expected) << "the counted slots changed, the CRC32 made anew";
        EXPECT_EQ(json::parse(varnel({"slots", "--json"}).out)["active"], c.slot);
    }
}

TEST_F(ToolBoot, SlotMetadataThatCannotBeTrustedIsReportedAndNeverRewritten)
{
    // Showing and changing have different limits. Version 2 metadata and a single slot can be
    // shown with status 0, a wrong CRC32 or an absent magic gives 1, and set-active b must fail
    // for all four and leave the image alone.
    struct Case {
        std::string name;
        std::string metadata;
        int shown;         // the status of slots
        std::string said;  // the end of slots' standard error
        std::string set;   // set-active's standard error
    } cases[] = {
        {"bad CRC32", metadata({{15, 0, true, false, 0}, {14, 7, false, false, 0}}, 2, 1, true), 1,
         ": a bootloader would reset the slots\n",
         "; varnel does not rewrite it, even with --force\n"},
        {"no magic", std::string(32, '\0'), 1, "(no magic BACB there)\n",
         "(no magic BACB there)\n"},
        {"version 2", metadata({{15, 0, true, false, 0}, {14, 7, false, false, 0}}, 2, 2), 0, "",
         ": varnel knows version 1 only\n"},
        {"one slot", metadata({{15, 0, true, false, 0}}, 1), 0, "",
         "counts 1 slot, a: there is no slot b\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = vt::pattern(MiB, 48);
        before.replace(2048, 32, c.metadata);
        make_misc(before);
        ToolRun shown = varnel({"slots"});
        EXPECT_EQ(shown.status, c.shown) << describe(shown);
        EXPECT_TRUE(shown.err.ends_with(c.said)) << shown.err;
        if (c.name == "bad CRC32") {
            // Slots with a wrong CRC32 are still printed, so a user can see what is left, while
            // the status and standard error tell that a bootloader would not accept them.
            EXPECT_EQ(lines(shown.out).at(0), "active: a") << "shown all the same";
            uint32_t stored = stored_crc(c.metadata);
            char text[120];
            // The stored CRC32 had its lowest bit flipped, so flipping it back gives the one the
            // bytes make.
            std::snprintf(text, sizeof(text),
                          "varnel: misc's A/B slot metadata at byte 2048 holds the CRC32 0x%08x, "
                          "where its bytes make 0x%08x",
                          stored, stored ^ 1);
            EXPECT_EQ(shown.err.rfind(text, 0), 0u) << shown.err;
        }
        for (bool force : {false, true}) {
            std::vector<std::string> args = {"slots", "set-active", "b"};
            if (force)
                args.push_back("--force");
            ToolRun set = varnel(args);
            EXPECT_EQ(set.status, 1) << describe(set);
            EXPECT_TRUE(set.err.ends_with(c.set)) << set.err;
            EXPECT_TRUE(misc() == before) << "misc changed";
        }
    }
}

TEST_F(ToolBoot, ACommandLineTheLayoutCannotTakeIsRefusedBeforeAnything)
{
    const std::string before = vt::pattern(MiB, 49);
    make_misc(before);
    // Each of these is wrong by its arguments alone, whatever the image holds. The letter e, for
    // one, gets status 2 here, while d beyond the metadata's count gets 1 in the test above.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"bootmsg", "set", "--stage", "x"}, "bootmsg set: --stage is a field of --layout=ab only"},
        {{"bootmsg", "set", "--layout", "gpt", "--command", "x"},
         "--layout gpt: give legacy or ab"},
        {{"bootmsg", "set", "--recovery", "x", "--recovery-arg", "y"},
         "bootmsg set: --recovery and --recovery-arg cannot go together"},
        {{"bootmsg", "set", "--recovery-arg", "two\nlines"},
         "bootmsg set: --recovery-arg 'two\nlines' holds a line end, which recovery takes for "
         "the end of an argument"},
        {{"bootmsg", "set", "--status", "x", "--raw", "/tmp/r"},
         "bootmsg set: --status and --raw cannot go together"},
        {{"bootmsg", "set", "--command", "x", "--command", "y"}, "--command is given twice"},
        {{"bootmsg", "get", "--field", "stage"},
         "bootmsg get: --field stage: the legacy layout's fields are command, status or "
         "recovery"},
        {{"bootmsg", "get", "--field", "command", "--json"},
         "bootmsg get: --field and --json cannot go together"},
        {{"bootmsg", "test", "name", "x", "--layout=ab"},
         "bootmsg test: FIELD name: the ab layout's fields are command, status, recovery or "
         "stage"},
        {{"bootmsg", "test", "command"}, "bootmsg test: VALUE is missing"},
        {{"slots", "set-active", "e"},
         "slots set-active: SLOT e: give a slot letter, a to d (as the metadata counts them)"},
        {{"slots", "set-active"}, "slots set-active: SLOT is missing"},
        {{"slots", "--force"},
         "slots: --force is an option of slots set-active and slots init, not of slots"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ToolRun run = varnel(c.args);
        EXPECT_EQ(run.status, 2) << describe(run);
        // Only the first line of standard error is fixed, from its start to its line end; more may
        // follow it.
        EXPECT_EQ(run.err.rfind("varnel: " + c.message + "\n", 0), 0u) << run.err;
        EXPECT_TRUE(misc() == before);
    }
}

}  // namespace
