// SPDX-License-Identifier: Apache-2.0
// The metadata store on a real loop device over the fault disk, the super
// partition at an offset of it: read there and nowhere else; each copy
// written on its own, synchronously, then read back from the device (the
// fault disk sees the read) before the next; the copy the reader uses now
// written last; only metadata written; a device that fails a write or
// returns other bytes refused. And the cut at any point: for every sector a
// change writes, the change run again from the state before with the write
// of that sector failing (the store stops there, as at a power cut), and
// what the device would have stored of that write before the cut stored
// too; the super then reads, slot by slot, as before or as after.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "failure.h"
#include "fault_disk.h"
#include "logical/checksums.h"
#include "logical/store.h"
#include "logical/writer.h"
#include "sandbox.h"
#include "super_fixtures.h"

namespace {

using namespace vt::super;
using vt::DiskRequest;

// The super partition lies at 1 MiB of the disk, and a sector of the disk
// follows it: what lies on either side must never be written.
constexpr uint64_t kOffset = 1 << 20;
constexpr uint64_t kDiskSize = kOffset + kRichSize + 512;
const PhysicalPartition kPhysical{"super", kRichSize};
// What the disk holds around the super.
constexpr char kAround = '\x5a';
// Where every layout here has its partitions' bytes begin: past the
// metadata, at the alignment of 64 KiB.
constexpr uint64_t kData = 65536;

class Store : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        VT_REQUIRE_LOOP_DEVICES();
        disk = &sandbox.add_fault_disk("super", kDiskSize);
        const vt::LoopDevice &loop = sandbox.add_loop_partition_over("super", disk->path());
        fd.reset(open(loop.node().c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd) << loop.node() << ": " << std::strerror(errno);
    }

    SuperStore store() const { return {fd.get(), kOffset, kRichSize, "super"}; }

    // Puts `super` on the disk behind the device's back, and lets the
    // device's cache of what was there go.
    void put(const std::string &super)
    {
        disk->set_contents(0, std::string(kDiskSize, kAround));
        disk->set_contents(kOffset, super);
        ASSERT_EQ(ioctl(fd.get(), BLKFLSBUF, 0), 0) << std::strerror(errno);
        disk->clear_requests();
    }

    std::string stored() const { return disk->contents(kOffset, kRichSize); }

    std::vector<DiskRequest> writes() const
    {
        std::vector<DiskRequest> found;
        for (const DiskRequest &request : disk->requests()) {
            if (request.kind == DiskRequest::kWrite)
                found.push_back(request);
        }
        return found;
    }

    vt::FaultDisk *disk = nullptr;
    varnel::UniqueFd fd;
};

Layout resized_system_a()
{
    Layout layout = rich_layout(0);
    resize_partition(layout, every_slot(layout), "system_a", 200 << 10, kPhysical);
    return layout;
}

TEST_F(Store, ReadsTheSuperAtItsOffsetAndNowhereElse)
{
    const Layout layout = rich_layout(1);
    put(super_image(layout, kRichSize));
    const Super read = store().read();
    EXPECT_EQ(read.geometry, layout.geometry);
    EXPECT_EQ(read.slots, layout.slots);
    for (const DiskRequest &request : disk->requests()) {
        EXPECT_GE(request.offset, kOffset);
        EXPECT_LE(request.offset + request.size, kOffset + kRichSize);
    }
    EXPECT_EQ(store().check().exit_status(), 0);
}

TEST_F(Store, WritesEachCopyOnItsOwnReadBackAndTheOneInUseLast)
{
    const Layout before = rich_layout(0), after = resized_system_a();
    const std::string image = super_image(before, kRichSize);
    const uint64_t end = *metadata_end(4096, 2);
    for (bool primary_damaged : {false, true}) {
        SCOPED_TRACE(primary_damaged ? "slot 0's primary damaged" : "every copy sound");
        std::string start = image;
        if (primary_damaged)
            start[primary_metadata_at(4096, 0) + 200] ^= 1;
        put(start);
        store().write_slots(after, {0, 1});

        // Slot 0's copies, then slot 1's; in each slot the copy the reader
        // used goes last.
        std::vector<uint64_t> order;
        if (primary_damaged)
            order = {primary_metadata_at(4096, 0), backup_metadata_at(4096, 2, 0)};
        else
            order = {backup_metadata_at(4096, 2, 0), primary_metadata_at(4096, 0)};
        order.push_back(backup_metadata_at(4096, 2, 1));
        order.push_back(primary_metadata_at(4096, 1));
        const std::vector<DiskRequest> requests = disk->requests();
        std::vector<size_t> at;
        for (size_t i = 0; i < requests.size(); i++) {
            if (requests[i].kind == DiskRequest::kWrite)
                at.push_back(i);
        }
        ASSERT_EQ(at.size(), order.size());
        // The kernel writes whole pages of its cache: a copy's room, here.
        const uint64_t copy_size = 4096;
        for (size_t k = 0; k < at.size(); k++) {
            EXPECT_EQ(requests[at[k]],
                      (DiskRequest{DiskRequest::kWrite, kOffset + order[k], copy_size}));
            // Read back from the device before the next write begins.
            const size_t next = k + 1 < at.size() ? at[k + 1] : requests.size();
            bool read_back = false;
            for (size_t i = at[k] + 1; i < next; i++) {
                read_back = read_back || (requests[i].kind == DiskRequest::kRead &&
                                          requests[i].offset <= requests[at[k]].offset &&
                                          requests[i].offset + requests[i].size >=
                                              requests[at[k]].offset + copy_size);
            }
            EXPECT_TRUE(read_back) << "write " << k << " was not read back from the device";
        }
        // Nothing but the metadata's copies changed.
        std::string now = stored();
        EXPECT_TRUE(now.substr(end) == start.substr(end));
        EXPECT_EQ(store().check().exit_status(), 0);
        EXPECT_EQ(store().read().slots, after.slots);
    }
}

TEST_F(Store, ADeviceThatFailsOrChangesAWriteIsRefused)
{
    const Layout before = rich_layout(0), after = resized_system_a();
    const uint64_t first = kOffset + backup_metadata_at(4096, 2, 0);

    put(super_image(before, kRichSize));
    disk->fail_next_write(first);
    EXPECT_EQ(failure_of([&] {
                  store().write_slots(after, {0, 1});
              }),
              "cannot write slot 0's backup metadata to super: Input/output error");
    EXPECT_EQ(store().read().slots, before.slots);

    put(super_image(before, kRichSize));
    // What the store reads first is in the cache by then: the read that
    // reaches the device is the read-back.
    store().check();
    disk->corrupt_next_read(first + 100);
    EXPECT_EQ(failure_of([&] {
                  store().write_slots(after, {0, 1});
              }),
              "slot 0's backup metadata on super does not read back as written: the device did not "
              "keep it");
    EXPECT_EQ(disk->armed_faults(), 0u);
    EXPECT_EQ(writes().size(), 1u);

    // Metadata made for another geometry writes nothing.
    put(super_image(before, kRichSize));
    Layout other = after;
    other.geometry.metadata_slot_count = 3;
    EXPECT_EQ(failure_of([&] { store().write_slots(other, {0}); }),
              "super: its geometry is not the one the metadata was made for; nothing written");
    EXPECT_TRUE(writes().empty());
}

// A super as the reader leaves it, for comparing.
struct State {
    bool has_metadata = false;
    Geometry geometry;
    std::vector<Metadata> slots;
    bool operator==(const State &) const = default;
};

State state_of(const std::string &image)
{
    MemoryBytes bytes(image, "super");
    const Super super = read_super(bytes, "super");
    return {super.has_metadata, super.geometry, super.slots};
}

State state_of(const Layout &layout) { return {true, layout.geometry, layout.slots}; }

struct Change {
    const char *what;
    std::function<std::string()> before;
    Layout after;
    // Slots to write; none: the whole layout with its geometry.
    std::vector<uint32_t> slots;
    // A change of geometry over sound metadata may pass through none.
    bool may_read_as_none = false;
};
// Each change as the test's listing shows it: its description.
void PrintTo(const Change &change, std::ostream *out) { *out << change.what; }

// Whether `now` is, slot by slot, `before` or `after` (or none, where
// that may be).
bool before_or_after(const State &now, const State &before, const State &after, bool none)
{
    if (!now.has_metadata)
        return none || !before.has_metadata;
    if (before.has_metadata && now.geometry == before.geometry && now.geometry != after.geometry)
        return now == before;
    if (now.geometry != after.geometry || now.slots.size() != after.slots.size())
        return false;
    for (size_t s = 0; s < now.slots.size(); s++) {
        const bool was = before.has_metadata && now.geometry == before.geometry &&
                         now.slots[s] == before.slots[s];
        if (!was && now.slots[s] != after.slots[s])
            return false;
    }
    return true;
}

std::vector<Change> changes()
{
    const Layout rich = rich_layout(0);
    const std::string rich_image = super_image(rich, kRichSize);
    Layout slot_1 = rich;
    create_partition(slot_1, {1}, {"odm_b", 20 << 10, "main_b", true}, kPhysical);
    // A write cut between slot 0's copies left its primary new and its
    // backup old; the next change must not fall back to the old.
    Layout halfway = rich;
    delete_partition(halfway, {0}, "product", kPhysical);
    std::string halfway_image = rich_image;
    const std::string halfway_copy = encode_metadata(halfway.slots[0], rich.geometry);
    halfway_image.replace(primary_metadata_at(4096, 0), halfway_copy.size(), halfway_copy);
    // A change whose copies differ past their first sector: a partition
    // added moves every table after the first.
    Layout from_halfway = halfway;
    create_partition(from_halfway, {0, 1}, {"odm_a", 64 << 10, "main_a", false}, kPhysical);
    std::string damaged_image = rich_image;
    damaged_image[primary_metadata_at(4096, 1) + 300] ^= 1;
    // Read by its backup geometry: clearing that one first would leave
    // none sound while the old copies still lie there.
    std::string damaged_geometry = rich_image;
    damaged_geometry[4096 + 20] ^= 1;

    InitRequest fresh;
    fresh.metadata_max_size = 4096;
    fresh.slot_count = 2;
    fresh.alignment = 65536;
    fresh.groups = {{"main", 0, 0}};
    fresh.partitions = {{"system_a", 100 << 10, "main", true},
                        {"system_b", 100 << 10, "main", true}};
    InitRequest other = fresh;
    other.metadata_max_size = 8192;
    other.slot_count = 3;
    const std::string empty = fixture("super_empty.img");
    MemoryBytes empty_bytes(empty, "super_empty.img");
    const EmptyImage image = read_empty_image(empty_bytes, "super");

    auto zeros = [] { return std::string(kRichSize, '\0'); };
    return {
        {"a resize in every slot", [=] { return rich_image; }, resized_system_a(), {0, 1}},
        {"a create in slot 1 alone", [=] { return rich_image; }, slot_1, {1}},
        {"a change over a backup left unlike its primary",
         [=] { return halfway_image; },
         from_halfway,
         {0, 1}},
        {"a change over a damaged primary",
         [=] { return damaged_image; },
         resized_system_a(),
         {0, 1}},
        {"fresh metadata on zeros", zeros, init_layout(fresh, kPhysical), {}},
        {"the empty image's layout on zeros", zeros, layout_from_image(image, kPhysical), {}},
        {"fresh metadata of the same geometry over sound metadata",
         [=] { return rich_image; },
         init_layout(fresh, kPhysical),
         {}},
        {"fresh metadata of another geometry over sound metadata",
         [=] { return rich_image; },
         init_layout(other, kPhysical),
         {},
         true},
        {"fresh metadata of another geometry over metadata read by its backup geometry",
         [=] { return damaged_geometry; },
         init_layout(other, kPhysical),
         {},
         true},
    };
}

class CutWrite : public Store, public ::testing::WithParamInterface<Change> {
protected:
    // Runs the change from its state before; true where it went through.
    bool run()
    {
        const Change &change = GetParam();
        try {
            if (change.slots.empty())
                store().write_with_geometry(change.after);
            else
                store().write_slots(change.after, change.slots);
        } catch (const varnel::tool::Failure &) {
            return false;
        }
        return true;
    }
};

bool overlap(const DiskRequest &a, const DiskRequest &b)
{
    return a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

TEST_P(CutWrite, ReadsAsBeforeOrAsAfterWhereverTheWriteStops)
{
    const Change &change = GetParam();
    const std::string before_image = change.before();
    const State before = state_of(before_image);
    const State after = state_of(change.after);

    put(before_image);
    const std::string before_disk = disk->contents(0, kDiskSize);
    ASSERT_TRUE(run());
    ASSERT_EQ(state_of(stored()), after);
    const std::vector<DiskRequest> stream = writes();
    ASSERT_FALSE(stream.empty());

    // The disk fails the first write that holds the sector armed: a write
    // is failed by a sector of it that no write before it touched. Where
    // it has none (a geometry cleared, then written anew: the kernel writes
    // whole pages of its cache), it cannot be failed so.
    std::vector<std::optional<uint64_t>> unique(stream.size());
    for (size_t k = 0; k < stream.size(); k++) {
        for (uint64_t at = stream[k].offset; !unique[k] && at < stream[k].offset + stream[k].size;
             at += 512) {
            bool touched = false;
            for (size_t j = 0; j < k; j++)
                touched =
                    touched || (stream[j].offset <= at && at < stream[j].offset + stream[j].size);
            if (!touched)
                unique[k] = at;
        }
    }
    // What each write stored: the disk once the next write that can be
    // failed fails (or at the end), where no write between wrote over it.
    std::vector<std::string> payload(stream.size());
    for (size_t k = 0; k < stream.size(); k++) {
        size_t next = k + 1;
        while (next < stream.size() && !unique[next] && !overlap(stream[next], stream[k]))
            next++;
        ASSERT_TRUE(next == stream.size() || unique[next])
            << "write " << k << " is written over before a write that can be failed";
        put(before_image);
        if (next < stream.size()) {
            disk->fail_next_write(*unique[next]);
            ASSERT_FALSE(run());
        } else {
            ASSERT_TRUE(run());
        }
        payload[k] = disk->contents(stream[k].offset, stream[k].size);
    }
    // The disk once writes [0, k) are done and nothing of write k: as the
    // disk itself makes it, failing write k where it can, and as those
    // writes make it of the disk before in every case.
    auto replayed = [&](size_t k) {
        std::string bytes = before_disk;
        for (size_t j = 0; j < k; j++)
            bytes.replace(stream[j].offset, stream[j].size, payload[j]);
        return bytes;
    };

    const std::string outside(kOffset, kAround);
    size_t cuts = 0;
    for (size_t k = 0; k < stream.size(); k++) {
        std::string base = replayed(k);
        if (unique[k]) {
            put(before_image);
            disk->fail_next_write(*unique[k]);
            ASSERT_FALSE(run());
            // It stopped at the write that failed, and wrote nothing after.
            ASSERT_EQ(writes(), std::vector<DiskRequest>(stream.begin(), stream.begin() + k + 1));
            ASSERT_EQ(disk->armed_faults(), 0u);
            ASSERT_TRUE(disk->contents(0, kDiskSize) == base) << "write " << k;
        }
        for (uint64_t cut = stream[k].offset; cut < stream[k].offset + stream[k].size; cut += 512) {
            SCOPED_TRACE("write " + std::to_string(k) + " cut at byte " + std::to_string(cut));
            // The sectors of the cut write that reached the disk first.
            std::string bytes = base;
            bytes.replace(stream[k].offset, cut - stream[k].offset,
                          payload[k].substr(0, cut - stream[k].offset));
            const std::string now = bytes.substr(kOffset, kRichSize);
            State state;
            ASSERT_NO_THROW(state = state_of(now)) << failure_of([&] { state_of(now); });
            EXPECT_TRUE(before_or_after(state, before, after, change.may_read_as_none));
            // Nothing but metadata changed: neither the partitions' bytes
            // (from 64 KiB on) nor what lies around the super.
            EXPECT_TRUE(now.substr(kData) == before_image.substr(kData));
            EXPECT_TRUE(bytes.substr(0, kOffset) == outside);
            EXPECT_TRUE(bytes.substr(kOffset + kRichSize) == outside.substr(0, 512));
            cuts++;
        }
    }
    EXPECT_GT(cuts, stream.size());
}

INSTANTIATE_TEST_SUITE_P(EveryChange, CutWrite, ::testing::ValuesIn(changes()),
                         [](const auto &which) { return test_name(which.param.what); });

}  // namespace
