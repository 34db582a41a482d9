// SPDX-License-Identifier: Apache-2.0
// The line that each command that changes something ends with on standard
// error, where it is no terminal, and the fresh slot metadata of slots init,
// byte by byte, its CRC32 checked against zlib's.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using nlohmann::json;
using vt::describe;
using vt::lines;
using vt::run_tool;
using vt::ToolRun;

// Runs the tool against sandbox partitions and checks, word for word, what it says on standard
// error and, for slots init, the bytes it leaves in misc. Before each run the test writes the
// whole file behind misc, so no case inherits the slot state of the one before. metadata() builds
// slot bytes, as a starting state or as the expected result, misc_with() lays them into a
// patterned partition, and matches() lets the duration vary while the rest of a line is fixed. The
// fixture keeps the path of misc in misc_, which SetUp must fill before make_misc() or misc() is
// called.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// zlib's own crc32, which the bootloader's CRC32 is.
uint32_t zlib_crc32(std::string_view bytes)
{
    // A first argument of 0 starts a new checksum, so each call stands alone and equal bytes give
    // equal results.
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const unsigned char *>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

// Reads four bytes with the lowest first, whatever the byte order of the host. The caller must
// leave at least four bytes from `at` on. The bytes 42 43 41 42 give 0x42414342, which is the
// magic the tests look for.
uint32_t le32(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    // The cast to unsigned char comes first because a plain char of 0x80 or more may be negative,
    // and its sign bits would then fill the upper bytes of the result.
    for (size_t i = 0; i < 4; i++)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// One slot as the tests spell it out, in the order priority, tries, successful, verity. metadata()
// shifts the values together without masking, so a priority must stay within 0 to 15 and tries
// within 0 to 7, or they would spill into the neighbouring field.
struct Slot {
    unsigned priority;
    unsigned tries;
    bool successful;
    bool verity;
};

// The 32 bytes of slot metadata, every byte no field holds zero:
// slot_suffix[4], the magic "BACB" as a little-endian number, the version,
// the slot count (bits 0-2), 2 bytes, 4 slots of 2 bytes (priority bits
// 0-3, tries 4-6, successful boot 7, verity corrupted 8), 8 bytes, the
// CRC32 of bytes 0-27 (`bad_crc` flips it).
std::string metadata(const std::vector<Slot> &slots, unsigned count, unsigned version = 1,
                     bool bad_crc = false, const std::string &suffix = "")
{
    // Starting from 32 zero bytes makes the slots that are not passed, and the gaps between the
    // fields, come out as zero. At most 4 slots fit, since a fifth would land on byte 20, past the
    // slot table.
    std::string m(32, '\0');
    // A suffix shorter than four bytes leaves zeros behind it, so "_a" is stored as 5F 61 00 00,
    // and an empty one leaves all four bytes zero. A longer one is cut at four, or it would run
    // into the magic.
    std::memcpy(m.data(), suffix.data(), std::min<size_t>(suffix.size(), 4));
    std::memcpy(m.data() + 4, "BCAB", 4);
    m[8] = static_cast<char>(version);
    m[9] = static_cast<char>(count);
    for (size_t i = 0; i < slots.size(); i++) {
        const Slot &s = slots[i];
        // {15, 0, true, false} makes 15 + 128 = 0x8F, and {14, 7, false, false} makes 14 + 112 =
        // 0x7E. The verity flag is bit 8, the only one that reaches the second byte of the pair.
        unsigned word =
            s.priority | s.tries << 4 | (s.successful ? 1u : 0u) << 7 | (s.verity ? 1u : 0u) << 8;
        m[12 + 2 * i] = static_cast<char>(word & 0xFF);
        m[13 + 2 * i] = static_cast<char>(word >> 8);
    }
    // The checksum has to come after all the fields, because it covers bytes 0 to 27 as they
    // finally stand. With bad_crc only its lowest bit is turned, so the value that would match can
    // be had back by turning that bit again.
    uint32_t crc = zlib_crc32(m.substr(0, 28)) ^ (bad_crc ? 1u : 0u);
    for (int i = 0; i < 4; i++)
        m[28 + i] = static_cast<char>(crc >> (8 * i));
    return m;
}

// A whole "misc" of 1 MiB: `bytes` repeated, `slots` at byte 2048.
std::string misc_with(const std::string &slots, unsigned seed = 7)
{
    // With `slots` empty the pattern stays in place at byte 2048 too, and the tests take that as a
    // misc without slot metadata. Otherwise `slots` must be exactly 32 bytes long, or the
    // replacement would change the size of the partition.
    std::string bytes = vt::pattern(MiB, seed);
    if (!slots.empty())
        bytes.replace(2048, 32, slots);
    return bytes;
}

// Whether `line` is `expected`, where "{T}" in it stands for a duration:
// digits, a point, one digit, " s".
bool matches(const std::string &line, const std::string &expected)
{
    // Only the first "{T}" is treated as a duration, and an expected line without one must be
    // equal to the whole line.
    size_t at = expected.find("{T}");
    if (at == std::string::npos)
        return line == expected;
    const std::string tail = expected.substr(at + 3);
    // The length is compared first so that the text before the duration and the text after it
    // cannot overlap in a short line. What lies between the two is then the duration alone.
    if (line.size() < at + tail.size() || line.compare(0, at, expected, 0, at) != 0 ||
        !line.ends_with(tail))
        return false;
    std::string took = line.substr(at, line.size() - at - tail.size());
    size_t point = took.find('.');
    auto digits = [](const std::string &text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c); });
    };
    // After the point there must be exactly one digit and " s", four characters counting the
    // point. "12.5 s" passes, with the point at 2 and a length of 6, while "12.50 s", ".5 s" and
    // "12 s" do not.
    return point != std::string::npos && took.ends_with(" s") && digits(took.substr(0, point)) &&
           took.size() == point + 4 && digits(took.substr(point + 1, 1));
}

class ToolSummary : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        // The base class goes first, as it may skip the test. A skip does not leave SetUp by
        // itself, so IsSkipped() is asked before a partition is added to the sandbox.
        SandboxTest::SetUp();
        if (!IsSkipped())
            misc_ = sandbox.add_file_partition("mmcblk0p3", "misc", MiB);
    }
    void make_misc(const std::string &bytes) { vt::write_file(misc_, bytes); }
    std::string misc() { return vt::read_file(misc_); }
    // The tool's run, which must succeed, print nothing on standard output
    // and end with `expected` as its last line.
    void expect_summary(const ToolRun &run, const std::string &expected)
    {
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, "");
        std::vector<std::string> said = lines(run.err);
        // The assertion leaves this function at once when nothing was printed, since said.back()
        // on an empty vector is undefined. Lines before the last are not checked, only the last
        // one has to match.
        ASSERT_FALSE(said.empty()) << describe(run);
        // lines() drops the newline that ends a line, so a summary cut off before its newline
        // would go unnoticed without this check.
        EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
        EXPECT_TRUE(matches(said.back(), expected)) << said.back() << "\nexpected " << expected;
    }

    std::string misc_;
};

// Each row is one command line and the summary it must end with. misc and cache are written anew
// before every row, as the rows erase, format or overwrite them.
TEST_F(ToolSummary, EachCommandThatChangesSomethingEndsWithItsSummaryLine)
{
    const std::string cache = sandbox.add_file_partition("mmcblk0p4", "cache", 448 * KiB);
    // A program at the first path the library tries, standing in for mke2fs.
    vt::write_file("/sbin/mke2fs_static", "#!/bin/sh\nexit 0\n", 0755);
    // A boot message record of 1088 bytes with the command at 0, the status at 32 and the recovery
    // text at 64. The zeros after each text end it, so the summary must quote just 'cmd', 'st' and
    // 'rec'.
    std::string record(1088, '\0');
    record.replace(0, 3, "cmd");
    record.replace(32, 2, "st");
    record.replace(64, 3, "rec");
    vt::write_file("/tmp/record.bin", record);
    vt::write_file("/tmp/erased.bin", std::string(2048, '\xff'));
    // Slot a is the one booted last, with priority 15, no tries left and a successful boot, and b
    // waits with priority 14 and 7 tries. The two strings differ in the suffix and so in the
    // CRC32, which leads to the two endings of the set-active summaries.
    const std::string two_slots =
        metadata({{15, 0, true, false}, {14, 7, false, false}}, 2, 1, false, "_a");
    const std::string no_suffix = metadata({{15, 0, true, false}, {14, 7, false, false}}, 2);

    // The last two fields have defaults, so most rows give only arguments and line. With `slots`
    // empty, misc holds the plain pattern and no metadata, which the slots init row relies on for
    // "where there was none".
    struct Row {
        std::vector<std::string> args;
        std::string line;  // "{T}": the duration
        std::string slots = "";
        bool loop = false;  // erases "big", a loop device of 16 MiB and 128 KiB
    } rows[] = {
        {{"erase", "cache"},
         "erased cache in {T}: all of its 448.0 KiB, 0 B discarded, 448.0 KiB zero-filled and "
         "verified"},
        {{"erase", "misc", "--blocks", "1", "--zero"},
         "erased misc in {T}: its first I/O block (512.0 KiB of 1.0 MiB), 0 B discarded, 512.0 "
         "KiB zero-filled and verified"},
        {{"erase", "big"},
         "erased big in {T}: all of its 16.1 MiB, 16.0 MiB discarded, 128.0 KiB zero-filled and "
         "verified",
         "",
         true},
        {{"erase", "big", "--blocks", "3"},
         "erased big in {T}: its first 3 I/O blocks (1.5 MiB of 16.1 MiB), 1.5 MiB discarded, 0 "
         "B zero-filled and verified",
         "",
         true},
        {{"format", "cache"}, "formatted cache as ext3 in {T}"},
        {{"format", "cache", "--erase"},
         "formatted cache as ext3 in {T}, all of its 448.0 KiB erased first"},
        {{"bootmsg", "set", "--command", "boot-recovery", "--status", "done"},
         "set the boot message record at byte 2048 of misc: command 'boot-recovery', status "
         "'done'; recovery as it was"},
        {{"bootmsg", "set", "--layout=ab", "--recovery-arg", "--wipe_data"},
         "set the boot message at offset 0 of misc (--layout=ab): recovery "
         "'recovery\\n--wipe_data\\n'; command, status and stage as they were",
         two_slots},
        {{"bootmsg", "set", "--raw", "/tmp/record.bin"},
         "wrote /tmp/record.bin as the boot message record at byte 2048 of misc: command 'cmd', "
         "status 'st', recovery 'rec'"},
        {{"bootmsg", "set", "--layout=ab", "--raw", "/tmp/erased.bin"},
         "wrote /tmp/erased.bin as the boot message at offset 0 of misc (--layout=ab): its first "
         "byte 0xFF, erased, every field empty"},
        {{"bootmsg", "clear"},
         "cleared the boot message record at byte 2048 of misc: all 1088 bytes zero, every field "
         "empty"},
        {{"bootmsg", "clear", "--layout", "ab"},
         "cleared the boot message at offset 0 of misc (--layout=ab): all 2048 bytes zero, every "
         "field empty",
         two_slots},
        {{"slots", "set-active", "b"},
         "slot b set active in misc: the bootloader tries b first at the next boot (priority 15, "
         "7 tries); the slot suffix stays _a, the slot last booted, until the bootloader boots "
         "again",
         two_slots},
        {{"slots", "set-active", "a"},
         "slot a set active in misc: the bootloader tries a first at the next boot (priority 15, "
         "7 tries); the slot suffix stays empty until the bootloader boots",
         no_suffix},
        {{"slots", "init"},
         "wrote fresh A/B slot metadata of 2 slots at byte 2048 of misc, where there was none "
         "(no magic BACB): the bootloader tries a first at the next boot (priority 15, 7 tries), "
         "then b (priority 14, 7 tries); the slot suffix stays empty until the bootloader boots"},
    };
    const std::string no_loop = sandbox.loop_unavailable();
    bool big = false;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // Rows that need a loop device are passed over one by one, so the other rows still run
        // where there are none. The skip is reported after the loop.
        if (row.loop && !no_loop.empty())
            continue;
        // The device is added at the first row that needs it and shared by the later one, because
        // the name "big" should be added once. Its size of 16 MiB and 128 KiB is shown as 16.1 MiB
        // in the summaries.
        if (row.loop && !big) {
            sandbox.add_loop_partition("big", 16 * MiB + 128 * KiB);
            big = true;
        }
        make_misc(misc_with(row.slots));
        vt::write_file(cache, vt::pattern(448 * KiB, 8));
        expect_summary(run_tool(row.args), row.line);
    }
    // The skip comes last so that the rows above have been checked by then. A failure among them
    // still counts, since googletest reports a test that failed and skipped as failed.
    if (!no_loop.empty())
        GTEST_SKIP() << "the erases by discard were left out: needs loop devices: " << no_loop;
}

// Each count: the slots it counts from a (priority 15) down, each with 7
// tries, the rest of the 32 bytes zero but the magic, the version, the
// count and the CRC32; read back as a bootloader reads it.
TEST_F(ToolSummary, SlotsInitWritesFreshMetadataOfTheCountAsked)
{
    // With `asked` unset the command gets no --slots, which must give the same two slots as asking
    // for 2. An empty `said` means that the summary is not compared in that case, while the bytes
    // and the JSON still are.
    struct Case {
        std::optional<unsigned> asked;
        unsigned count;
        std::string said;
    } cases[] = {
        {std::nullopt, 2,
         "wrote fresh A/B slot metadata of 2 slots at byte 2048 of misc, where there was none "
         "(no magic BACB): the bootloader tries a first at the next boot (priority 15, 7 tries), "
         "then b (priority 14, 7 tries); the slot suffix stays empty until the bootloader boots"},
        {1, 1,
         "wrote fresh A/B slot metadata of 1 slot at byte 2048 of misc, where there was none (no "
         "magic BACB): the bootloader tries a first at the next boot (priority 15, 7 tries); the "
         "slot suffix stays empty until the bootloader boots"},
        {2, 2, ""},
        {3, 3, ""},
        {4, 4,
         "wrote fresh A/B slot metadata of 4 slots at byte 2048 of misc, where there was none "
         "(no magic BACB): the bootloader tries a first at the next boot (priority 15, 7 tries), "
         "then b (priority 14, 7 tries), then c (priority 13, 7 tries), then d (priority 12, 7 "
         "tries); the slot suffix stays empty until the bootloader boots"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        const std::string before = misc_with("");
        make_misc(before);
        std::vector<std::string> args = {"slots", "init"};
        if (c.asked)
            args.insert(args.end(), {"--slots", std::to_string(*c.asked)});
        ToolRun init = run_tool(args);
        EXPECT_EQ(init.status, 0) << describe(init);
        if (!c.said.empty()) {
            EXPECT_EQ(init.err, c.said + "\n");
        }

        const std::string now = misc();
        // Byte 2080 is 2048 + 32, the first one after the metadata. Comparing inside EXPECT_TRUE
        // keeps a mismatch from printing about a megabyte of pattern bytes.
        EXPECT_TRUE(now.substr(0, 2048) == before.substr(0, 2048) &&
                    now.substr(2080) == before.substr(2080))
            << "only the 32 bytes at 2048 changed";
        const std::string m = now.substr(2048, 32);
        EXPECT_EQ(m.substr(0, 4), std::string(4, '\0')) << "no slot suffix";
        EXPECT_EQ(le32(m, 4), 0x42414342u) << "the magic";
        EXPECT_EQ(m[8], 1) << "the version";
        // The whole byte is compared and not just bits 0-2, so anything set above the count fails
        // here as well.
        EXPECT_EQ(m[9], static_cast<char>(c.count)) << "the count, no recovery tries";
        EXPECT_EQ(m.substr(10, 2), std::string(2, '\0'));
        for (unsigned i = 0; i < 4; i++) {
            // The two bytes are joined low byte first, the reverse of what metadata() does. A
            // fresh slot a reads 0x7F, priority 15 and 7 tries, and a fresh slot c reads 0x7D.
            unsigned word = static_cast<unsigned char>(m[12 + 2 * i]) |
                            static_cast<unsigned>(static_cast<unsigned char>(m[13 + 2 * i])) << 8;
            SCOPED_TRACE(i);
            // With a count of 3, slot d has to be wholly zero, so that no priority or tries are
            // left in a slot that does not count.
            if (i >= c.count) {
                EXPECT_EQ(word, 0u) << "no slot";
                continue;
            }
            EXPECT_EQ(word & 0xF, 15 - i) << "priority";
            EXPECT_EQ(word >> 4 & 7, 7u) << "tries";
            EXPECT_EQ(word >> 7, 0u) << "not successful, not verity-corrupted, nothing else";
        }
        EXPECT_EQ(m.substr(20, 8), std::string(8, '\0'));
        // The checksum is computed over the bytes read back from misc, so it must fit what was
        // really written there.
        EXPECT_EQ(le32(m, 28), zlib_crc32(m.substr(0, 28))) << "zlib finds the CRC32 good";

        json slots = json::array();
        for (unsigned i = 0; i < c.count; i++)
            slots.push_back({{"slot", std::string(1, static_cast<char>('a' + i))},
                             {"priority", 15 - i},
                             {"tries_remaining", 7},
                             {"successful_boot", false},
                             {"verity_corrupted", false}});
        ToolRun as_json = run_tool({"slots", "--json"});
        EXPECT_EQ(as_json.status, 0) << describe(as_json);
        // Parsing with exceptions off turns malformed output into a discarded value, which equals
        // nothing, so the check fails without ending the test. The parentheses around the expected
        // value keep the commas in its braces from splitting the macro's arguments.
        EXPECT_EQ(json::parse(as_json.out, nullptr, false), (json{{"slot_suffix", ""},
                                                                  {"version", 1},
                                                                  {"slot_count", c.count},
                                                                  {"recovery_tries_remaining", 0},
                                                                  {"crc_valid", true},
                                                                  {"active", "a"},
                                                                  {"slots", slots}}));
    }

    // This reads what the last case left in misc, so the case with 4 slots has to stay last for
    // the table to run down to d.
    ToolRun shown = run_tool({"slots"});
    EXPECT_EQ(shown.status, 0) << describe(shown);
    EXPECT_EQ(shown.out, "active: a\n"
                         "slot suffix: none yet (the bootloader sets it to the slot it boots)\n"
                         "version: 1\n"
                         "recovery tries: 0\n"
                         "SLOT  PRIORITY  TRIES  SUCCESSFUL  VERITY_CORRUPTED\n"
                         "a           15      7  no          no\n"
                         "b           14      7  no          no\n"
                         "c           13      7  no          no\n"
                         "d           12      7  no          no\n");
}

// Metadata a bootloader takes for its own (the magic, a CRC32 that
// matches) is written over only with --force; damaged or absent metadata
// has no state to lose, and the summary says what was there.
TEST_F(ToolSummary, SlotsInitWritesOverSoundMetadataOnlyWithForce)
{
    // Here b has the higher priority, so b must be named as active although a comes first in the
    // table.
    const std::string sound =
        metadata({{14, 7, false, false}, {15, 0, true, false}}, 2, 1, false, "_b");
    // Only slot a is given though the count says 4, so b, c and d are zero. The CRC32 matches, and
    // so version 2 has to be guarded just as version 1 is.
    const std::string newer = metadata({{15, 1, true, false}}, 4, 2);
    const std::string damaged = metadata({{15, 0, true, false}, {14, 7, false, false}}, 2, 1, true);
    char crcs[80];
    // The stored value comes first and the one its bytes really make second. metadata() turned the
    // lowest bit, so turning it again gives the matching CRC32 without computing it.
    std::snprintf(crcs, sizeof(crcs), "the CRC32 0x%08x, where its bytes make 0x%08x",
                  le32(damaged, 28), le32(damaged, 28) ^ 1);
    struct Case {
        std::string name;
        std::string misc;
        std::string there;  // what the summary says was there
        bool refused;       // without --force
    } cases[] = {
        {"zeros", std::string(MiB, '\0'), "where there was none (no magic BACB)", false},
        {"no magic", misc_with(""), "where there was none (no magic BACB)", false},
        {"bad CRC32", misc_with(damaged),
         "over damaged A/B slot metadata at byte 2048 (it holds " + std::string(crcs) + ")", false},
        {"sound", misc_with(sound),
         "over A/B slot metadata at byte 2048 (version 1, 2 slots, slot b active)", true},
        {"sound, version 2", misc_with(newer),
         "over A/B slot metadata at byte 2048 (version 2, 4 slots, slot a active)", true},
    };
    // The same result is expected from every start, version 1 with two slots and no suffix, so the
    // "_b", the 4 slots and the version 2 of the earlier metadata must all be gone.
    const std::string fresh = metadata({{15, 7, false, false}, {14, 7, false, false}}, 2);
    const std::string what = ": the bootloader tries a first at the next boot (priority 15, 7 "
                             "tries), then b (priority 14, 7 tries); the slot suffix stays empty "
                             "until the bootloader boots\n";
    for (const Case &c : cases) {
        // Each start is tried both ways. Where nothing sound is at stake, --force must change
        // neither the result nor the message.
        for (bool force : {false, true}) {
            SCOPED_TRACE(c.name + (force ? ", --force" : ""));
            make_misc(c.misc);
            std::vector<std::string> args = {"slots", "init"};
            if (force)
                args.push_back("--force");
            ToolRun init = run_tool(args);
            if (c.refused && !force) {
                EXPECT_EQ(init.status, 1) << describe(init);
                // The text in `there` serves both messages. Cutting its first 5 characters removes
                // "over ", so a case marked as refused must begin with that word.
                EXPECT_EQ(init.err, "varnel: misc already holds sound " + c.there.substr(5) +
                                        ": slots init writes over it only with --force\n");
                EXPECT_TRUE(misc() == c.misc) << "misc changed";
                continue;
            }
            EXPECT_EQ(init.status, 0) << describe(init);
            // A refused case gets this far only with --force, so `refused` alone decides whether
            // the summary mentions the option.
            EXPECT_EQ(init.err, "wrote fresh A/B slot metadata of 2 slots at byte 2048 of misc, " +
                                    c.there + (c.refused ? " (--force)" : "") + what);
            std::string expected = c.misc;
            expected.replace(2048, 32, fresh);
            EXPECT_TRUE(misc() == expected) << "the fresh metadata, and nothing else";
        }
    }
}

}  // namespace
