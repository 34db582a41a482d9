// SPDX-License-Identifier: Apache-2.0
// varnel super on the partitions it reaches beside image files: the
// partition named super of a GPT disk sgdisk made (--disk: a loop device
// over its stretch), every byte outside it as it was; the machine's own
// super, refused while it is mounted unless forced, and kept from while
// another varnel holds it; and a resize through the real command on the
// fault disk, its writes cut at every sector, after which super check and
// super show read each slot as before or as after.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_disk.h"
#include "logical/writer.h"
#include "sandbox.h"
#include "tool_super_support.h"

namespace {

using namespace vt::super;
using vt::describe;
using vt::lines;
using vt::run_tool;
using vt::ToolRun;

constexpr uint64_t MiB = 1 << 20;

// The device's page cache let go, as a machine that starts again finds it.
void drop_cache(const std::string &node)
{
    vt::UniqueFd fd(open(node.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << node << ": " << std::strerror(errno);
    ASSERT_EQ(ioctl(fd.get(), BLKFLSBUF, 0), 0) << std::strerror(errno);
}

class ToolSuperDisk : public vt::SandboxTest {};

TEST_F(ToolSuperDisk, WorksOnTheSuperPartitionOfAGptDiskMadeBySgdisk)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
    const std::string disk = "/images/disk.img";
    constexpr uint64_t kSuperAt = 2 * MiB, kSuperSize = 16 * MiB;
    ASSERT_EQ(vt::make_gpt_disk(disk, 24 * MiB,
                                {"-n1:2048:+1M", "-c1:misc", "-n2:4096:+16M", "-c2:super",
                                 "-n3:0:+2M", "-c3:userdata"}),
              "");
    // Every byte beside the table's own a pattern, super's zeros.
    std::string bytes = vt::read_file(disk);
    bytes.replace(MiB, MiB, vt::pattern(MiB, 1));
    bytes.replace(kSuperAt + kSuperSize, 2 * MiB, vt::pattern(2 * MiB, 2));
    vt::write_file(disk, bytes);
    auto on_disk = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--disk", disk, "super"});
        return run_tool(args);
    };
    auto super_now = [&] { return vt::read_file(disk).substr(kSuperAt, kSuperSize); };
    const PhysicalPartition physical{"super", kSuperSize};

    ToolRun none = on_disk({});
    EXPECT_EQ(none.status, 0) << describe(none);
    EXPECT_EQ(none.out, "super (16777216 bytes) holds no metadata of logical partitions: no "
                        "geometry at byte 4096 or 8192, as on a fresh device\n");

    InitRequest request;
    request.metadata_max_size = 65536;
    request.slot_count = 2;
    request.alignment = MiB;
    request.groups = {{"main", 0, 8 * MiB}};
    request.partitions = {{"system_a", 2 * MiB, "main", true}, {"system_b", 2 * MiB, "main", true}};
    Layout model = init_layout(request, physical);
    // An image of the empty form as a build makes it: system_a larger, a
    // product_a, no vendor_a or system_b.
    Metadata built = model.slots[0];
    built.partitions = {{"system_a", kReadonly, 1, {{6144, ExtentKind::kLinear, 2048, 0}}},
                        {"product_a", 0, 1, {{2048, ExtentKind::kLinear, 8192, 0}}}};
    vt::write_file("/images/built.img", encode_empty_image(model.geometry, built));
    const EmptyImage image{model.geometry, built};

    struct Step {
        std::vector<std::string> args;
        std::function<void(Layout &)> model;
    };
    const std::vector<Step> steps = {
        {{"init", "--metadata-size", "64K", "--slots", "2", "--alignment", "1M", "--group",
          "main:8M", "--partition", "system_a:2M:main:readonly", "--partition",
          "system_b:2M:main:readonly"},
         [](Layout &) {}},
        {{"create", "vendor_a", "1M", "--group", "main"},
         [&](Layout &l) {
             create_partition(l, {0, 1}, {"vendor_a", MiB, "main"}, physical);
         }},
        {{"resize", "system_a", "3M"},
         [&](Layout &l) {
             resize_partition(l, {0, 1}, "system_a", 3 * MiB, physical);
         }},
        {{"delete", "system_b", "--slot", "b"},
         [&](Layout &l) { delete_partition(l, {1}, "system_b", physical); }},
        {{"update", "/images/built.img"},
         [&](Layout &l) {
             update_layout(l, {0, 1}, image, false, physical);
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.args[0]);
        ToolRun run = on_disk(step.args);
        ASSERT_EQ(run.status, 0) << describe(run);
        step.model(model);
        EXPECT_EQ(layout_of(super_now()), model);
        ToolRun checked = on_disk({"check"});
        EXPECT_EQ(checked.status, 0) << describe(checked);
        const std::string now = vt::read_file(disk);
        EXPECT_TRUE(now.substr(0, kSuperAt) == bytes.substr(0, kSuperAt) &&
                    now.substr(kSuperAt + kSuperSize) == bytes.substr(kSuperAt + kSuperSize))
            << "a byte outside super changed";
    }
    ToolRun shown = on_disk({"--json", "--slot", "a"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    const std::vector<nlohmann::json> slots = slots_shown(shown);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0]["partitions"].size(), 2u) << shown.out;
}

class ToolSuperMachine : public vt::SandboxTest {
protected:
    void TearDown() override
    {
        if (!mount_point_.empty())
            umount2(mount_point_.c_str(), MNT_DETACH);
    }
    // A tmpfs mounted with `node` as its source, as a mount of the device
    // is found by its source.
    void mount_naming(const std::string &node, const std::string &dir)
    {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(mount(node.c_str(), dir.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        mount_point_ = dir;
    }
    std::string mount_point_;
};

TEST_F(ToolSuperMachine, TheMachinesOwnSuperIsRefusedWhileMountedUnlessForced)
{
    VT_REQUIRE_LOOP_DEVICES();
    const std::string bytes = super_image(rich_layout(0), kRichSize);
    vt::write_file("/images/super.img", bytes);
    const std::string node = sandbox.add_loop_partition_over("super", "/images/super.img").node();
    ToolRun shown = run_tool({"super", "--json"});
    EXPECT_EQ(shown.status, 0) << describe(shown);
    EXPECT_EQ(slots_shown(shown).size(), 2u);

    mount_naming(node, "/tmp/mnt");
    const std::vector<std::string> resize = {"super", "resize", "vendor_a", "8K"};
    ToolRun refused = run_tool(resize);
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_EQ(refused.err, "varnel: super (" + node +
                               ") is mounted on /tmp/mnt: unmount it first, or give --force to "
                               "write it all the same\n");
    drop_cache(node);
    EXPECT_TRUE(vt::read_file("/images/super.img") == bytes) << "the refusal wrote";

    std::vector<std::string> forced = resize;
    forced.push_back("--force");
    ToolRun written = run_tool(forced);
    EXPECT_EQ(written.status, 0) << describe(written);
    ASSERT_FALSE(lines(written.err).empty());
    EXPECT_EQ(lines(written.err)[0], "varnel: super (" + node +
                                         ") is mounted on /tmp/mnt; writing it all the same "
                                         "(--force)");
    drop_cache(node);
    Layout expected = rich_layout(0);
    resize_partition(expected, {0, 1}, "vendor_a", 8 << 10, {"super", kRichSize});
    EXPECT_EQ(layout_of(vt::read_file("/images/super.img")), expected);
}

TEST_F(ToolSuperMachine, AnotherVarnelHoldingSuperKeepsEachCommandOff)
{
    const std::string bytes = super_image(rich_layout(0), kRichSize);
    vt::write_file("/images/super.img", bytes);
    // A program run on the image holds it as a writer does.
    vt::ToolInBackground holder(
        {"--image", "super=/images/super.img", "exec", "--", "/bin/sleep", "2"});
    for (int i = 0; i < 500 && !vt::locked("/images/super.img"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(vt::locked("/images/super.img")) << "the holder never locked the image";
    const std::string by = "varnel: image /images/super.img is being written by another varnel, "
                           "process " +
                           std::to_string(holder.pid()) + ": give --wait to wait for it\n";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case &c : std::vector<Case>{{{"resize", "vendor_a", "8K"}, 1},
                                           {{"init", "--metadata-size", "4K", "--slots", "2"}, 1},
                                           {{"show"}, 1},
                                           // super check exits 2 for what it cannot read.
                                           {{"check"}, 2}}) {
        SCOPED_TRACE(c.args[0]);
        ToolRun run = run_super("/images/super.img", c.args);
        EXPECT_EQ(run.status, c.status) << describe(run);
        EXPECT_EQ(run.err, by);
    }
    EXPECT_EQ(holder.wait().status, 0);
    EXPECT_TRUE(vt::read_file("/images/super.img") == bytes);
}

TEST_F(ToolSuperMachine, AResizeCutAtAnySectorReadsAsBeforeOrAsAfter)
{
    VT_REQUIRE_LOOP_DEVICES();
    // The kernel writes whole pages of its cache, and a disk keeps each
    // sector of a write whole or not at all: the cut falls between any two
    // sectors, inside a page too.
    vt::FaultDisk &disk = sandbox.add_fault_disk("super", kRichSize);
    const std::string node = sandbox.add_loop_partition_over("super", disk.path()).node();
    const std::string before = super_image(rich_layout(0), kRichSize);
    auto put = [&] {
        disk.cut_writes_after(std::nullopt);
        disk.set_contents(0, before);
        drop_cache(node);
        disk.clear_requests();
    };
    const std::vector<std::string> resize = {"super", "resize", "system_a", "200K"};
    const std::vector<std::string> show = {"super", "--json"};

    put();
    const std::vector<nlohmann::json> was = slots_shown(run_tool(show));
    ToolRun whole = run_tool(resize);
    ASSERT_EQ(whole.status, 0) << describe(whole);
    uint64_t total = 0;
    for (const vt::DiskRequest &request : disk.requests()) {
        if (request.kind == vt::DiskRequest::kWrite)
            total += request.size;
    }
    // Both copies of both slots, whole sectors.
    ASSERT_GE(total, 4 * 512u);
    ASSERT_EQ(total % 512, 0u);
    drop_cache(node);
    const std::vector<nlohmann::json> is = slots_shown(run_tool(show));
    ASSERT_EQ(was.size(), 2u);
    ASSERT_EQ(is.size(), 2u);
    ASSERT_NE(was[0], is[0]);
    ASSERT_NE(was[1], is[1]);

    // Slot 0 new and slot 1 old is seen between the slots' writes.
    size_t halfway = 0;
    for (uint64_t cut = 0; cut <= total; cut += 512) {
        SCOPED_TRACE("writes cut after " + std::to_string(cut / 512) + " of " +
                     std::to_string(total / 512) + " sectors");
        put();
        disk.cut_writes_after(cut);
        ToolRun run = run_tool(resize);
        EXPECT_EQ(run.status, cut < total ? 1 : 0) << describe(run);
        if (cut < total) {
            EXPECT_NE(run.err.find(": Input/output error"), std::string::npos) << run.err;
        }
        // What the device holds once the machine starts again: its cache
        // let go before any write can reach the disk.
        drop_cache(node);
        disk.cut_writes_after(std::nullopt);
        ToolRun checked = run_tool({"super", "check"});
        EXPECT_TRUE(checked.status == 0 || checked.status == 1) << describe(checked);
        ToolRun shown = run_tool(show);
        ASSERT_EQ(shown.status, 0) << describe(shown);
        const std::vector<nlohmann::json> now = slots_shown(shown);
        ASSERT_EQ(now.size(), 2u);
        for (size_t slot = 0; slot < 2; slot++)
            EXPECT_TRUE(now[slot] == was[slot] || now[slot] == is[slot])
                << "slot " << slot << " reads as neither:\n"
                << now[slot].dump(2);
        halfway += now[0] == is[0] && now[1] == was[1];
    }
    EXPECT_GT(halfway, 0u);
}

}  // namespace
