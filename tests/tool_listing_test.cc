// SPDX-License-Identifier: Apache-2.0
// The partition table as the tool lists it, against what sfdisk reads of the
// same disk image: each partition's disk as given, its number, start, size
// and type; the machine's partitions as /sys tells of them; and the
// library's warning of a partition's short last I/O block, shown only for
// the partition a command works on. Nothing is left attached.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using json = nlohmann::json;
using vt::describe;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t kSector = 512;
constexpr uint64_t MiB = 1024 * 1024;

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        count++;
    return count;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A row of the table, its cells split at spaces: the cells before HUMAN
// hold none here.
std::vector<std::string> cells_of(const std::string &row)
{
    std::vector<std::string> cells;
    size_t at = 0;
    while ((at = row.find_first_not_of(' ', at)) != std::string::npos) {
        size_t end = row.find(' ', at);
        cells.push_back(row.substr(at, end - at));
        at = end;
    }
    return cells;
}

class ToolListing : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        if (access("/usr/sbin/sfdisk", X_OK) != 0)
            GTEST_SKIP() << "needs /usr/sbin/sfdisk (Debian: fdisk)";
    }
    void TearDown() override
    {
        for (const std::string &path : made_)
            EXPECT_EQ(vt::loops_over(path), std::vector<int>())
                << "loop devices left over " << path;
    }

    // A disk image of `size` bytes with the table sfdisk makes of `script`.
    std::string disk(const std::string &file, uint64_t size, const std::string &script)
    {
        const std::string path = "/images/" + file;
        vt::write_file(path, std::string(size, '\0'));
        made_.push_back(path);
        vt::write_file("/images/sfdisk-script", script);
        std::string said;
        EXPECT_EQ(vt::run_program(
                      {"/bin/sh", "-c", "/usr/sbin/sfdisk -q " + path + " < /images/sfdisk-script"},
                      &said),
                  0)
            << said;
        return path;
    }

    // sfdisk's own reading of the disk's table: its partitions.
    json sfdisk_partitions(const std::string &path)
    {
        vt::ProgramRun read = vt::run_process({"/usr/sbin/sfdisk", "--json", path});
        EXPECT_EQ(read.status, 0) << read.err;
        return json::parse(read.out)["partitiontable"]["partitions"];
    }

    std::vector<std::string> made_;
};

// A partition's number is what follows the disk's path in sfdisk's node.
int number_of(const json &part, const std::string &path)
{
    return std::stoi(part["node"].get<std::string>().substr(path.size()));
}

// sfdisk writes a GPT's type GUID in capitals and an MBR's type byte in
// bare hex.
std::string type_as_listed(const json &part, const std::string &label)
{
    const std::string type = part["type"];
    if (label == "gpt")
        return lower(type);
    char byte[8];
    std::snprintf(byte, sizeof(byte), "0x%02x", std::stoi(type, nullptr, 16));
    return byte;
}

TEST_F(ToolListing, ADisksPartitionsAreListedAsSfdiskReadsTheirTable)
{
    struct Case {
        std::string label;
        std::string script;
    };
    const Case cases[] = {
        {"gpt", "label: gpt\n"
                "start=2048, size=2047, name=boot_a\n"
                "start=4096, size=8192, name=system_a, "
                "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                "start=12288, size=2000, name=misc, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"},
        // The extended partition holds the logical ones, and is no
        // partition to work on.
        {"dos", "label: dos\n"
                "start=2048, size=4096, type=83\n"
                "start=8192, size=16384, type=5\n"
                "start=10240, size=2047, type=c\n"
                "start=14336, size=4096, type=82\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = disk(c.label + ".img", 16 * MiB, c.script);
        json expected = json::array();
        for (const json &part : sfdisk_partitions(path)) {
            const std::string type = type_as_listed(part, c.label);
            if (type == "0x05")
                continue;
            const int number = number_of(part, path);
            const uint64_t start = part["start"], sectors = part["size"];
            expected.push_back(
                {{"name", c.label == "gpt" ? part["name"].get<std::string>()
                                           : std::string("p").append(std::to_string(number))},
                 {"disk", path},
                 {"number", number},
                 {"start", start * kSector},
                 {"start_sector", start},
                 {"size", sectors * kSector},
                 {"sectors", sectors},
                 {"type", type},
                 {"device", nullptr},
                 {"kernel_name", nullptr}});
        }
        ASSERT_FALSE(expected.empty());

        ToolRun listed = run_tool({"--disk", path, "partitions", "--json"});
        ASSERT_EQ(listed.status, 0) << describe(listed);
        json rows = json::parse(listed.out);
        ASSERT_EQ(rows.size(), expected.size()) << listed.out;
        for (size_t i = 0; i < rows.size(); i++) {
            for (const auto &[key, value] : expected[i].items())
                EXPECT_EQ(rows[i][key], value) << key << " of " << expected[i]["name"];
        }

        // The table shows the same, and no name of a device the tool made
        // for itself, gone once it is.
        ToolRun shown = run_tool({"--disk", path, "partitions"});
        ASSERT_EQ(shown.status, 0) << describe(shown);
        EXPECT_EQ(shown.err, "");
        EXPECT_EQ(shown.out.find("loop"), std::string::npos) << shown.out;
        std::vector<std::string> lines = vt::lines(shown.out);
        ASSERT_EQ(lines.size(), expected.size() + 1) << shown.out;
        const std::vector<std::string> headings = {"NAME", "DISK",         "NUMBER", "START",
                                                   "SIZE", "START_SECTOR", "SECTORS"};
        std::vector<std::string> heading = cells_of(lines[0]);
        heading.resize(std::min(heading.size(), headings.size()));
        EXPECT_EQ(heading, headings);
        for (size_t i = 0; i < expected.size(); i++) {
            const json &e = expected[i];
            std::vector<std::string> cells = cells_of(lines[i + 1]);
            const std::vector<std::string> first = {
                e["name"],
                e["disk"],
                std::to_string(e["number"].get<int>()),
                std::to_string(e["start"].get<uint64_t>()),
                std::to_string(e["size"].get<uint64_t>()),
                std::to_string(e["start_sector"].get<uint64_t>()),
                std::to_string(e["sectors"].get<uint64_t>()),
            };
            ASSERT_GT(cells.size(), first.size()) << lines[i + 1];
            EXPECT_EQ(std::vector<std::string>(cells.begin(), cells.begin() + first.size()), first);
            EXPECT_NE(std::find(cells.begin(), cells.end(), e["type"]), cells.end())
                << lines[i + 1];
        }
    }
}

// A partition of the machine's as /sys/class/block tells of it: its folder
// inside its disk's, its number and its first sector.
void sys_block(const std::string &name, const std::string &disk, dev_t device, uint64_t bytes,
               int number, uint64_t start)
{
    const std::string folder =
        "/sys/devices/virtual/block/" + (disk.empty() ? name : disk + "/" + name);
    ASSERT_EQ(vt::run_program({"/bin/mkdir", "-p", folder, "/sys/class/block"}), 0);
    vt::write_file(folder + "/dev",
                   std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "\n");
    vt::write_file(folder + "/size", std::to_string(bytes / kSector) + "\n");
    vt::write_file(folder + "/uevent", "DEVNAME=" + name + "\n");
    if (!disk.empty()) {
        vt::write_file(folder + "/partition", std::to_string(number) + "\n");
        vt::write_file(folder + "/start", std::to_string(start) + "\n");
    }
    ASSERT_EQ(symlink(("../../" + folder.substr(5)).c_str(), ("/sys/class/block/" + name).c_str()),
              0);
}

TEST_F(ToolListing, TheMachinesPartitionsShowTheirDiskNumberAndStartFromSys)
{
    const std::string path = disk("sdz.img", 16 * MiB,
                                  "label: gpt\nstart=2048, size=4096, name=boot_a\n"
                                  "start=8192, size=2048, name=misc\n");
    // The disk and its partitions as the kernel would have them, each a
    // loop device; the listing names no partition, as a mainline kernel's.
    std::vector<std::unique_ptr<vt::LoopDevice>> loops;
    auto loop = [&](uint64_t offset, uint64_t size) -> const vt::LoopDevice & {
        loops.push_back(std::make_unique<vt::LoopDevice>());
        EXPECT_EQ(loops.back()->attach(path, "/dev/block", {.offset = offset, .size_limit = size}),
                  "");
        return *loops.back();
    };
    sys_block("sdz", "", makedev(7, loop(0, 0).number()), 16 * MiB, 0, 0);
    std::string listing = "major minor  #blocks  name\n\n";
    json expected = json::array();
    for (const json &part : sfdisk_partitions(path)) {
        const int number = number_of(part, path);
        const uint64_t start = part["start"], bytes = part["size"].get<uint64_t>() * kSector;
        const vt::LoopDevice &device = loop(start * kSector, bytes);
        const std::string name = "sdz" + std::to_string(number);
        sys_block(name, "sdz", makedev(7, device.number()), bytes, number, start);
        listing += "   7  " + std::to_string(device.number()) + "  " +
                   std::to_string(bytes / 1024) + " " + name + "\n";
        expected.push_back({{"name", part["name"]},
                            {"disk", "sdz"},
                            {"number", number},
                            {"start", start * kSector},
                            {"start_sector", start},
                            {"size", bytes},
                            {"kernel_name", name}});
    }
    sandbox.set_listing(listing);

    ToolRun listed = run_tool({"partitions", "--json"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    json rows = json::parse(listed.out);
    ASSERT_EQ(rows.size(), expected.size()) << listed.out;
    for (size_t i = 0; i < rows.size(); i++) {
        for (const auto &[key, value] : expected[i].items())
            EXPECT_EQ(rows[i][key], value) << key << " of " << expected[i]["name"];
    }
}

TEST_F(ToolListing, TheLibrarysSizeWarningIsShownOnceForThePartitionWorkedOn)
{
    // p1 and p3 end in a short I/O block: 2047 sectors, listed in whole
    // KiB as 1047552 bytes, and 2000 sectors; p2 is 4 of them.
    const std::string path = disk("odd.img", 16 * MiB,
                                  "label: dos\nstart=2048, size=2047\nstart=4096, size=4096\n"
                                  "start=10240, size=2000\n");
    vt::write_file("/images/p3.img", std::string(1000 * 1024, 'x'));
    auto said_of = [](const std::string &name, uint64_t listed, uint64_t size, uint64_t last) {
        return "blk: partition \"" + name + "\" size " + std::to_string(listed) +
               " not a multiple of io_buffer_size 524288\nvarnel: " + name + " is " +
               std::to_string(size) + " bytes: its last I/O block holds " + std::to_string(last) +
               " of 524288 bytes, and is read and written whole all the same, to the "
               "partition's last byte, each write read back and compared\n";
    };
    const std::string p1 = said_of("p1", 1047552, 1048064, 523776);
    const std::string p3 = said_of("p3", 1024000, 1024000, 499712);
    struct Case {
        std::vector<std::string> args;
        std::string said;  // "" for none
    };
    const Case cases[] = {
        {{"erase", "p2"}, ""},
        {{"read", "p2", "/images/p2.out"}, ""},
        {{"read", "p1", "/images/p1.out"}, p1},
        {{"write", "p3", "/images/p3.img"}, p3},
        {{"verify", "p3", "/images/p3.img"}, p3},
        {{"partitions"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--disk", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + args[3 % args.size()]);
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(count_of(run.err, "blk: partition"), c.said.empty() ? 0u : 1u) << run.err;
        EXPECT_EQ(count_of(run.err, "its last I/O block"), c.said.empty() ? 0u : 1u) << run.err;
        if (!c.said.empty()) {
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        }
    }

    // The listing tells of each short last block instead.
    json rows = json::parse(run_tool({"--disk", path, "partitions", "--json"}).out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["last_io_block"], 523776);
    EXPECT_EQ(rows[1]["last_io_block"], 524288);
    EXPECT_EQ(rows[2]["last_io_block"], 499712);
}

}  // namespace
