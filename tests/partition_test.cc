// SPDX-License-Identifier: Apache-2.0
// The partition table, through the library's interface, on listings in the
// sandbox's /proc/partitions.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "capture.h"
#include "partition/partition.h"
#include "sandbox.h"
#include "varnel.h"

namespace {

using vt::StreamCapture;

// Puts a listing in the sandbox, scans it, and looks at the resulting table through the find and
// information calls. listing() adds the header and blank line that precede the partition lines,
// and scan() runs one scan with standard error captured. The table belongs to the process and is
// refilled by each scan, so a test sets its listing and scans before it looks anything up. The
// last test runs a separate program on the same sandbox instead.
std::string listing(const std::string &lines) { return "major minor  #blocks  name\n\n" + lines; }

// Scans, capturing what the scan prints.
int scan(std::string *printed = nullptr)
{
    StreamCapture err(2);
    int n = blk_scan_partitions();
    // The capture ends here, before any expectation in the caller can fail and print its message.
    std::string text = err.finish();
    if (printed)
        *printed = text;
    return n;
}

// This holds only while nothing in the same process has scanned yet, because the table outlives a
// test.
TEST(PartitionTable, FindsNothingBeforeTheFirstScan)
{
    EXPECT_EQ(blk_find_partition_by_name("misc"), nullptr);
    EXPECT_EQ(devutils_find_partition_by_name("misc"), nullptr);
}

class PartitionScan : public vt::SandboxTest {};

// One listing line and the record it should give. size is blocks times 1024, and io is the smaller
// of size and 524288: 100 blocks give 102400 for both, while 1024 blocks give 1048576 and 524288.
// A warning is due only when io does not divide size, so a partition smaller than an I/O block
// brings none.
struct LineCase {
    const char *what;
    std::string line;
    std::string kernel_name;
    std::string name;
    uint64_t blocks;
    uint64_t size;
    uint32_t io;
    std::string warning;
};

TEST_F(PartitionScan, TakesLinesByTheListingRules)
{
    // Both fields hold at most 63 characters but differ beyond that: a longer partition name is
    // cut, while a longer kernel name drops the line, as the next test shows with 64.
    const std::string k63(63, 'k'), n63(63, 'n');
    const LineCase cases[] = {
        {"a typical line", " 179        5       1024 mmcblk0p5\tmisc\n", "mmcblk0p5", "misc", 1024,
         1048576, 524288, ""},
        {"size not a multiple of the I/O block", " 179 1 1000 sda1\tdata\n", "sda1", "data", 1000,
         1024000, 524288,
         "blk: partition \"data\" size 1024000 not a multiple of io_buffer_size 524288\n"},
        {"smaller than an I/O block", " 179 1 100 sda1\tsmall\n", "sda1", "small", 100, 102400,
         102400, ""},
        {"exactly one I/O block", " 179 1 512 sda1\tone\n", "sda1", "one", 512, 524288, 524288, ""},
        {"no blocks at all", " 179 1 0 sda1\tempty\n", "sda1", "empty", 0, 0, 0, ""},
        {"a name with spaces", " 179 1 1024 sda1\tmy data\n", "sda1", "my data", 1024, 1048576,
         524288, ""},
        {"an apostrophe ends the name", " 179 1 1024 sda1\tab'cd\n", "sda1", "ab", 1024, 1048576,
         524288, ""},
        {"an apostrophe belongs to the kernel name", " 179 1 1024 sda1'x\tcache\n", "sda1'x",
         "cache", 1024, 1048576, 524288, ""},
        {"tabs and apostrophes all skipped", " 179 1 1024 sda1\t'\t'boot\n", "sda1", "boot", 1024,
         1048576, 524288, ""},
        {"a carriage return is part of the name", " 179 1 1024 sda1\tcr\r\n", "sda1", "cr\r", 1024,
         1048576, 524288, ""},
        {"no line end at the end of the listing", " 179 1 1024 sda1\tlast", "sda1", "last", 1024,
         1048576, 524288, ""},
        {"a kernel name of 63 characters", " 179 1 1024 " + k63 + "\tlong\n", k63, "long", 1024,
         1048576, 524288, ""},
        {"a name beyond 63 characters is cut", " 179 1 1024 sda1\t" + n63 + "tail\n", "sda1", n63,
         1024, 1048576, 524288, ""},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox.set_listing(listing(c.line));
        std::string printed;
        ASSERT_EQ(scan(&printed), 1);
        EXPECT_EQ(printed, c.warning);
        // The record belongs to the table and is refilled by the next turn's scan, so it is
        // checked within this turn.
        auto *p = blk_find_partition_by_name(c.name.c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->kernel_name, c.kernel_name);
        EXPECT_EQ(p->blocks, c.blocks);
        EXPECT_EQ(p->size, c.size);
        EXPECT_EQ(p->io_buffer_size, c.io);
        // The discard limits do not follow the partition's size: the empty partition has the same
        // ones as the rest.
        EXPECT_EQ(p->min_discard_size, 524288u);
        EXPECT_EQ(p->max_discard_size, 16777216u);
    }
}

TEST_F(PartitionScan, LeavesOutLinesThatDoNotFollowTheRules)
{
    const std::string k64(64, 'k');
    const std::pair<const char *, std::string> cases[] = {
        {"a space does not separate", " 179 1 1024 sda1 misc\n"},
        {"only four columns", " 179 1 1024 sda1\n"},
        {"a kernel name of 64 characters", " 179 1 1024 " + k64 + "\tlong\n"},
        {"nothing after the separator", " 179 1 1024 sda1\t\n"},
        {"words where numbers should be", "major minor blocks name\tx\n"},
        // The kernel lists neither; taken, the first would be a size near
        // 2^64, the second a node outside /dev/block.
        {"a negative block count", " 179 0 -512 image0\tneg\n"},
        {"a kernel name with a path in it", " 179 1 1024 ../../victim.img\tvictim\n"},
        {"a kernel name with a slash", " 179 1 1024 block/sda1\tdata\n"},
    };
    for (const auto &[what, line] : cases) {
        SCOPED_TRACE(what);
        sandbox.set_listing(listing(line));
        std::string printed;
        // A line that is left out is neither counted nor reported, unlike a line beyond the
        // table's capacity, which brings a warning.
        EXPECT_EQ(scan(&printed), 0);
        EXPECT_EQ(printed, "");
    }
}

TEST_F(PartitionScan, KeepsTheFirst32PartitionsAndReportsEachOneBeyond)
{
    std::string lines;
    // 40 lines are 8 more than the table holds, so the scan returns 32 and prints the same warning
    // 8 times, once for each surplus line.
    for (int i = 0; i < 40; i++)
        lines += " 179 " + std::to_string(i) + " 1024 blk" + std::to_string(i) + "\tp" +
                 std::to_string(i) + "\n";
    sandbox.set_listing(listing(lines));
    std::string printed;
    EXPECT_EQ(scan(&printed), 32);
    std::string expected;
    for (int i = 0; i < 8; i++)
        expected += "blk: exceeded partition definition list size of 32\n";
    EXPECT_EQ(printed, expected);
    // Numbering starts at 0, so p31 is the 32nd line and the last one kept.
    EXPECT_NE(blk_find_partition_by_name("p31"), nullptr);
    EXPECT_EQ(blk_find_partition_by_name("p32"), nullptr);
}

TEST_F(PartitionScan, ReadsOnlyTheFirst4095Bytes)
{
    // Filler lines that are not taken, then a line whose name the limit cuts,
    // then a line that is never seen.
    std::string text = listing("");
    while (text.size() < 4095 - 40)
        text += "# filler line that matches no partition\n";
    std::string line = " 179 1 1024 sda1\tcut-here-and-no-further\n";
    size_t keep = 4095 - text.size();
    // The limit has to fall inside the name, after its first character and before its last.
    // Changing the filler or the line can move it out, and the test would then no longer show a
    // cut name.
    ASSERT_GT(keep, line.find('\t') + 1);
    ASSERT_LT(keep, line.size() - 1);
    text += line + " 179 2 1024 sda2\tunseen\n";
    sandbox.set_listing(text);

    EXPECT_EQ(scan(), 1);
    // Of the 27 bytes kept, 17 go up to and including the tab, and the other 10 are the name:
    // cut-here-a.
    std::string expected = line.substr(line.find('\t') + 1, keep - line.find('\t') - 1);
    EXPECT_NE(blk_find_partition_by_name(expected.c_str()), nullptr) << expected;
    EXPECT_EQ(blk_find_partition_by_name("unseen"), nullptr);
}

TEST_F(PartitionScan, AnUnreadableListingEmptiesTheTableAndKeepsOldRecordsSafe)
{
    sandbox.set_listing(listing(" 179 1 2048 sda1\tmisc\n 179 2 4096 sda2\tcache\n"));
    ASSERT_EQ(scan(), 2);
    blk_partition *misc = blk_find_partition_by_name("misc");
    ASSERT_NE(misc, nullptr);

    // A listing with no text at all still counts as a scan: it empties the table rather than
    // leaving the previous partitions in place.
    sandbox.set_listing("");
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(blk_find_partition_by_name("misc"), nullptr);

    sandbox.set_listing(listing(" 179 1 2048 sda1\tmisc\n"));
    ASSERT_EQ(scan(), 1);
    // misc is the first line again, so it gets the first record again, at the same address as
    // before the empty scan.
    EXPECT_EQ(blk_find_partition_by_name("misc"), misc) << "records never move";
    sandbox.make_listing_unopenable();
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(blk_find_partition_by_name("misc"), nullptr);
    // The old pointer still reads the numbers of the scan that filled it.
    uint64_t size = 0;
    uint32_t io = 0;
    // Emptying the table ends lookups by name but does not clear the record's numbers: 2048 blocks
    // are still 2097152 bytes.
    EXPECT_EQ(blk_partition_info(misc, &size, &io, nullptr), 0);
    EXPECT_EQ(size, 2097152u);
    EXPECT_EQ(io, 524288u);
}

TEST_F(PartitionScan, EveryScanRefillsFromTheFirstRecord)
{
    sandbox.set_listing(listing(" 179 1 2048 sda1\tboot\n 179 2 4096 sda2\tcache\n"));
    ASSERT_EQ(scan(), 2);
    blk_partition *first = blk_find_partition_by_name("boot");
    sandbox.set_listing(listing(" 179 2 4096 sda2\tcache\n"));
    ASSERT_EQ(scan(), 1);
    // A pointer stands for a place in the table, not for a partition. The record that was boot now
    // describes cache, so a caller that scans again has to look its partition up again.
    EXPECT_EQ(blk_find_partition_by_name("cache"), first);
    EXPECT_EQ(blk_find_partition_by_name("boot"), nullptr);
}

class PartitionFind : public vt::SandboxTest {};

TEST_F(PartitionFind, MatchesTheWholeNameExactlyAndTakesTheFirst)
{
    sandbox.set_listing(
        listing(" 179 1 1024 sda1\tmisc\n 179 2 2048 sda2\tmisc\n 179 3 1024 sda3\tmisc2\n"));
    // Lines with the same name are all kept and counted; only the lookup prefers the earlier one.
    ASSERT_EQ(scan(), 3);
    blk_partition *misc = blk_find_partition_by_name("misc");
    ASSERT_NE(misc, nullptr);
    EXPECT_STREQ(misc->kernel_name, "sda1");
    EXPECT_EQ(blk_find_partition_by_name("MISC"), nullptr);
    EXPECT_EQ(blk_find_partition_by_name("mis"), nullptr);
    EXPECT_EQ(blk_find_partition_by_name(""), nullptr);
    EXPECT_STREQ(blk_find_partition_by_name("misc2")->kernel_name, "sda3");
}

TEST_F(PartitionFind, BothFamiliesGiveTheSameAnswers)
{
    sandbox.set_listing(listing(" 179 1 100 sda1\tsmall\n"));
    // The scan goes through one family and the lookups through both. Getting the same pointer
    // shows that they share one table.
    EXPECT_EQ(devutils_scan_partitions(), 1);
    blk_partition *p = devutils_find_partition_by_name("small");
    ASSERT_EQ(p, blk_find_partition_by_name("small"));
    uint64_t size[2];
    uint32_t io[2], page[2];
    EXPECT_EQ(blk_partition_info(p, &size[0], &io[0], &page[0]), 0);
    EXPECT_EQ(devutils_partition_info(p, &size[1], &io[1], &page[1]), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(size[i], 102400u);
        EXPECT_EQ(io[i], 102400u);
        EXPECT_EQ(page[i], 2048u);
    }
}

TEST_F(PartitionFind, InformationStoresOnlyWhatIsAskedFor)
{
    sandbox.set_listing(listing(" 179 1 1024 sda1\tmisc\n"));
    ASSERT_EQ(scan(), 1);
    blk_partition *p = blk_find_partition_by_name("misc");
    // Each output may be null on its own and is then skipped, and asking for nothing still
    // succeeds.
    EXPECT_EQ(blk_partition_info(p, nullptr, nullptr, nullptr), 0);
    uint32_t page = 0;
    EXPECT_EQ(blk_partition_info(p, nullptr, nullptr, &page), 0);
    EXPECT_EQ(page, 2048u);

    // errno is cleared first so that EINVAL can only come from the call below. A null partition
    // fails even though an output is given.
    errno = 0;
    EXPECT_EQ(blk_partition_info(nullptr, nullptr, nullptr, &page), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(PartitionScan, TheExampleProgramPrintsAPartitionsSize)
{
    sandbox.add_file_partition("mmcblk0p5", "misc", 1048576);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The child inherits the sandbox's view of the file system, so the program reads the listing
    // made above.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The copy made by dup2 does not carry close-on-exec, so descriptor 1 survives the exec
        // while both original pipe ends close.
        dup2(out[1], 1);
        execl(VT_BUILD_DIR "/partition_size", "partition_size", "misc",
              static_cast<char *>(nullptr));
        // Reached only if the exec failed. _exit keeps the child from going on to run the rest of
        // the tests.
        _exit(127);
    }
    // The parent's write end must be closed, or the read loop below would never see the end of the
    // pipe.
    close(out[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    // The pipe is drained before waiting, so the child cannot block on a full pipe while the
    // parent waits for it.
    while ((n = read(out[0], chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "misc: 1048576 bytes, I/O block 524288 bytes\n");
}

}  // namespace
