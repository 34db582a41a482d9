// SPDX-License-Identifier: Apache-2.0
#include "commands/super_changes.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "commands/super_text.h"
#include "failure.h"
#include "logical/message_text.h"
#include "output/human_size.h"
#include "output/in_words.h"

namespace varnel::tool {
namespace {

// A logical partition is reached by the name the partitions' listing gives
// it, which holds no space, tab, line end or apostrophe; every command
// takes a name that a physical partition has (super and misc among them)
// for the physical partition. A partition made under any other name could
// be neither written nor read, nor told from the physical one.
void refuse_unreachable(const std::string &name, const std::vector<std::string> &physical)
{
    const std::string what = "cannot create " + logical::quoted(name) + ": ";
    for (const char c : name) {
        // As unsigned char, bytes from 0x80 up compare as 128 to 255 whether or not char is
        // signed, so the first byte of a UTF-8 letter, such as 0xC3, is refused by the 0x7F test.
        // Tab and line end fall under the test against the space.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '\'')
            throw Failure(what +
                          "no command could name it: a logical partition's name is printable "
                          "ASCII, with no space or apostrophe; nothing written");
    }
    // "super" and "misc" are refused even where `physical` does not list them. The comparison is
    // exact, so a name differing only in case is not taken.
    const bool taken = name == "super" || name == "misc" ||
                       std::find(physical.begin(), physical.end(), name) != physical.end();
    if (taken)
        throw Failure(what + "a physical partition has that name, and every command would take "
                             "it for that one; nothing written");
}

// This one brings its own "; " and is appended straight to a refusal's words; kNoBytesWritten has
// no separator, and each summary supplies the one it needs.
constexpr char kNothingWritten[] = "; nothing written";
constexpr char kNoBytesWritten[] = "no partition's bytes written";

// What a refusal before the first write says: the reader's or the
// model's words, and that nothing was written. A change is no reading
// command: metadata that cannot be read is the change's failure, not
// trouble with a comparison.
void before_writing(const std::function<void()> &step)
{
    // Only steps that write nothing may be run through here, since the words added to the Failure
    // would otherwise be untrue; this is why the store's write calls stand outside it. Exceptions
    // other than Failure pass through unchanged.
    try {
        step();
    } catch (const Failure &failure) {
        throw Failure(failure.what() + std::string(kNothingWritten));
    }
}

struct Current {
    logical::Layout layout;
    std::vector<std::string> notes;
};

// The metadata to change; a super that holds none has nothing to change.
Current current_layout(const logical::SuperStore &store)
{
    logical::Super super;
    // A super without metadata comes back from read with has_metadata false and not as a Failure,
    // so it needs the refusal below. update_super takes the same answer as its cue to write a
    // geometry.
    before_writing([&] { super = store.read(); });
    if (!super.has_metadata)
        throw Failure(store.bytes().name() +
                      " holds no metadata of logical partitions (no geometry): super init or "
                      "super update makes it" +
                      kNothingWritten);
    return {{super.geometry, super.slots}, super.notes};
}

// Turns the optional slot into the list that the operation and the write both use. With 2 slots, 0
// and 1 are taken and 2 is refused. The refusal adds kNothingWritten itself, because change_slots
// calls this outside before_writing.
std::vector<uint32_t> chosen_slots(const logical::SuperStore &store, const logical::Layout &layout,
                                   std::optional<uint32_t> slot)
{
    if (!slot)
        return logical::every_slot(layout);
    const uint32_t count = static_cast<uint32_t>(layout.slots.size());
    if (*slot >= count)
        throw Failure(slot_not_counted(store.bytes().name(), count, *slot) + kNothingWritten);
    return {*slot};
}

// A change of the partitions of the slots chosen, made on the model by
// `operation`, then written: the layout before and after.
struct Changed {
    // Kept beside `after` because the summaries need what the change removes: the old size, the
    // UPDATED attribute, a deleted partition's extents.
    logical::Layout before;
    logical::Layout after;
    SuperChange change;
    // The slot whose metadata the summaries quote. It needs a non-empty list, as front() on an
    // empty vector is undefined.
    uint32_t first() const { return change.slots.front(); }
};

using Operation = std::function<void(logical::Layout &, const std::vector<uint32_t> &)>;

// The path shared by create, resize and delete: read, choose the slots, change a copy of the
// layout, write. The summary is left empty for the caller, which words it from the two layouts.
Changed change_slots(const logical::SuperStore &store, std::optional<uint32_t> slot,
                     const Operation &operation)
{
    Current now = current_layout(store);
    // Both layouts start as the one read; the operation is given `after` alone, so `before` stays
    // what the super held.
    Changed done{now.layout, now.layout, {now.notes, chosen_slots(store, now.layout, slot), ""}};
    before_writing([&] { operation(done.after, done.change.slots); });
    // Outside before_writing, since a write may fail part way, when "nothing written" could no
    // longer be said. The operation has by then succeeded on all the chosen slots, so a refusal in
    // one of them leaves the others unwritten too.
    store.write_slots(done.after, done.change.slots);
    return done;
}

std::string free_text(const logical::Layout &layout, uint32_t slot)
{
    // All slots are passed, not just `slot`, which only picks the metadata whose first block
    // device is measured. `slot` is not checked against the layout; at(0) throws std::out_of_range
    // where that metadata lists no block device.
    return human_size(free_bytes(layout.slots, layout.slots[slot].block_devices.at(0))) + " free";
}

// "1 partition in 2 groups"
std::string counted(const logical::Metadata &metadata)
{
    const size_t partitions = metadata.partitions.size(), groups = metadata.groups.size();
    return std::to_string(partitions) + (partitions == 1 ? " partition in " : " partitions in ") +
           std::to_string(groups) + (groups == 1 ? " group" : " groups");
}

std::vector<std::string> quoted_names(const std::vector<const logical::Partition *> &partitions)
{
    std::vector<std::string> names;
    for (const logical::Partition *partition : partitions)
        names.push_back(logical::quoted(partition->name));
    return names;
}

// The geometry, as fresh metadata's summary gives it.
std::string geometry_text(const logical::Geometry &geometry)
{
    return "copies of " + human_size(geometry.metadata_max_size) + ", " +
           std::to_string(geometry.metadata_slot_count) +
           (geometry.metadata_slot_count == 1 ? " slot" : " slots") + ", logical blocks of " +
           human_size(geometry.logical_block_size);
}

// The partitions of slot `slot` dropped by a change: those it held that
// the new layout does not.
std::string dropped_text(const logical::Metadata &before, const logical::Metadata &after)
{
    std::vector<const logical::Partition *> dropped;
    for (const logical::Partition &partition : before.partitions) {
        // Matched by name alone: a partition that was moved or resized under the same name is not
        // dropped. The pointers collected refer into `before`, which has to outlive them.
        if (after.find_partition(partition.name) == nullptr)
            dropped.push_back(&partition);
    }
    // Empty when nothing was dropped, so that the caller can append the result without a test.
    if (dropped.empty())
        return "";
    return "; dropped " + in_words(quoted_names(dropped)) +
           (dropped.size() == 1 ? ", its bytes as they were" : ", their bytes as they were");
}

// Which partitions of the update kept their place and bytes, and which
// were placed anew.
std::string kept_text(const logical::Metadata &before, const logical::Metadata &after)
{
    // Each partition of the new layout lands in exactly one of these lists, in the layout's order;
    // those that are gone are left to dropped_text.
    std::vector<const logical::Partition *> kept, placed, empty;
    for (const logical::Partition &partition : after.partitions) {
        const logical::Partition *old = before.find_partition(partition.name);
        // Tested first, so that extents[0] below is read only where there is one. After that the
        // first extent decides: equal in both layouts means kept, whatever extents follow it,
        // while a partition that is new or had no extents before counts as placed.
        if (partition.extents.empty())
            empty.push_back(&partition);
        else if (old && !old->extents.empty() && old->extents[0] == partition.extents[0])
            kept.push_back(&partition);
        else
            placed.push_back(&partition);
    }
    std::vector<std::string> parts;
    if (kept.size() == 1)
        parts.push_back("kept where it lay, with its bytes: " + in_words(quoted_names(kept)));
    else if (!kept.empty())
        parts.push_back("kept where they lay, with their bytes: " + in_words(quoted_names(kept)));
    if (!placed.empty())
        parts.push_back("placed anew: " + in_words(quoted_names(placed)));
    if (!empty.empty())
        parts.push_back("of no size: " + in_words(quoted_names(empty)));
    std::string text;
    for (const std::string &part : parts) {
        // The first part opens the parenthesis and later ones are set off by "; ". With one
        // partition kept and one empty, the text runs " (kept where it lay, with its bytes: ...;
        // of no size: ...", and the return closes it.
        text += text.empty() ? " (" : "; ";
        text += part;
    }
    return text.empty() ? "" : text + ")";
}

}  // namespace

SuperChange create_logical_partition(const logical::SuperStore &store,
                                     const logical::NewPartition &partition,
                                     const std::vector<std::string> &physical,
                                     std::optional<uint32_t> slot)
{
    // Before the store is read, so a bad name is refused whatever state the metadata is in. It
    // stands outside before_writing because its messages already end in "nothing written".
    refuse_unreachable(partition.name, physical);
    // The lambda captures by reference, which holds because change_slots runs it before returning
    // and does not keep it.
    Changed done = change_slots(store, slot, [&](logical::Layout &layout, const auto &slots) {
        logical::create_partition(layout, slots, partition, store.physical());
    });
    const logical::Layout &layout = done.after;
    // A reference into the local `done`; returning it by value copies the SuperChange out before
    // `done` goes.
    SuperChange &change = done.change;
    const uint32_t first = done.first();
    // Dereferenced without a null test: create_partition has just put the partition into each
    // chosen slot, the first among them.
    const logical::Partition &made = *layout.slots[first].find_partition(partition.name);
    change.summary = "created " + logical::quoted(partition.name) + " in " + store.bytes().name() +
                     ": " + human_size(made.size()) + " in group " +
                     logical::quoted(partition.group) + (partition.readonly ? ", READONLY" : "") +
                     ", " + extents_text(made) + ", " +
                     slots_changed(change.slots, layout.geometry.metadata_slot_count) + "; " +
                     free_text(layout, first) + "; " + kNoBytesWritten;
    return change;
}

SuperChange resize_logical_partition(const logical::SuperStore &store, const std::string &name,
                                     uint64_t size, std::optional<uint32_t> slot)
{
    Changed done = change_slots(store, slot, [&](logical::Layout &layout, const auto &slots) {
        logical::resize_partition(layout, slots, name, size, store.physical());
    });
    const logical::Layout &layout = done.after;
    SuperChange &change = done.change;
    // Looked up in the layout before the change, since the attribute is cleared in the new one.
    // One chosen slot that had it is enough: with it set in slot 1 only and both slots resized,
    // the summary still says it was cleared.
    bool was_updated = false;
    for (uint32_t s : change.slots)
        was_updated =
            was_updated || done.before.slots[s].find_partition(name)->has(logical::kUpdated);
    const uint32_t first = done.first();
    // Both sizes come from the first chosen slot, even where other slots held the partition at
    // another size.
    const logical::Partition &before = *done.before.slots[first].find_partition(name);
    const logical::Partition &after = *layout.slots[first].find_partition(name);
    // The new size is taken from the layout and not from `size`, which is aligned up: with logical
    // blocks of 4096 bytes, a request for 5000 gives 8192.
    change.summary = "resized " + logical::quoted(name) + " in " + store.bytes().name() + " from " +
                     human_size(before.size()) + " to " + human_size(after.size()) + ", now " +
                     extents_text(after) + ", " +
                     slots_changed(change.slots, layout.geometry.metadata_slot_count) +
                     (was_updated ? "; its UPDATED attribute cleared" : "") + "; " +
                     free_text(layout, first) + "; the bytes it keeps where they lay, " +
                     kNoBytesWritten;
    return change;
}

SuperChange delete_logical_partition(const logical::SuperStore &store, const std::string &name,
                                     std::optional<uint32_t> slot)
{
    Changed done = change_slots(store, slot, [&](logical::Layout &layout, const auto &slots) {
        logical::delete_partition(layout, slots, name, store.physical());
    });
    const logical::Layout &layout = done.after;
    SuperChange &change = done.change;
    const uint32_t first = done.first();
    // Taken from the old layout, as the new one no longer has the partition. Its extents there are
    // what the search below looks for.
    const logical::Partition &gone = *done.before.slots[first].find_partition(name);
    // Another slot's metadata may still place a partition there.
    std::vector<std::string> holding;
    // All slots are searched, the changed ones included, each with an Occupancy of its own so that
    // an overlap can be laid to that slot. If a partition is deleted in slot 0 alone and slot 1
    // still places it on the same sectors, slot 1 is named in the summary.
    for (uint32_t other = 0; other < layout.slots.size(); other++) {
        logical::Occupancy theirs;
        theirs.take(layout.slots[other]);
        bool held = false;
        // Only linear extents name physical sectors that another partition could share; the others
        // are passed over. One overlapping extent is enough.
        for (const logical::Extent &extent : gone.extents)
            held = held || (extent.kind == logical::ExtentKind::kLinear &&
                            theirs.overlaps(extent.physical_sector, extent.end()));
        if (held)
            holding.push_back(slot_name(other));
    }
    change.summary = "deleted " + logical::quoted(name) + " (" + human_size(gone.size()) +
                     ") from " + store.bytes().name() + ", " +
                     slots_changed(change.slots, layout.geometry.metadata_slot_count) + "; " +
                     free_text(layout, first) + "; its bytes as they were" +
                     (holding.empty() ? ""
                                      : ", its sectors still placed by the metadata of " +
                                            std::string(holding.size() == 1 ? "slot " : "slots ") +
                                            in_words(holding));
    return change;
}

SuperChange update_super(const logical::SuperStore &store, std::string_view image,
                         const std::string &image_name, bool wipe)
{
    const logical::MemoryBytes bytes(image, image_name);
    logical::EmptyImage empty;
    // Each step up to the write has its own before_writing, so a bad image, an unreadable super
    // and a layout that does not fit are all told as having written nothing.
    before_writing([&] { empty = logical::read_empty_image(bytes, store.physical().name); });
    logical::Super super;
    before_writing([&] { super = store.read(); });
    SuperChange change{super.notes, {}, ""};
    const std::string &name = store.bytes().name();

    // Here `wipe` makes no difference: there are no partitions to keep, so the image's extents are
    // used as they are, and the slots written are those of the layout built from the image.
    if (!super.has_metadata) {
        logical::Layout layout;
        before_writing([&] { layout = logical::layout_from_image(empty, store.physical()); });
        store.write_with_geometry(layout);
        change.slots = logical::every_slot(layout);
        change.summary = "wrote the geometry and layout of " + image_name + " on " + name +
                         ", where there was no metadata: " + geometry_text(layout.geometry) + "; " +
                         counted(layout.slots[0]) + ", at the image's extents, in " +
                         (layout.slots.size() == 1 ? "its slot" : "every slot") + "; " +
                         free_text(layout, 0) + "; " + kNoBytesWritten;
        return change;
    }

    // The super's own geometry is carried into the new layout, and write_slots is used below
    // rather than write_with_geometry, which is what lets the summary say "the geometry as it
    // was".
    const logical::Layout before{super.geometry, super.slots};
    logical::Layout layout = before;
    // Set before the update because update_layout is told to change these slots, and the write and
    // the summary then use the same list.
    change.slots = logical::every_slot(layout);
    before_writing(
        [&] { logical::update_layout(layout, change.slots, empty, wipe, store.physical()); });
    store.write_slots(layout, change.slots);
    // The summary compares slot 0 only; partitions kept or dropped differently in another slot are
    // not told.
    const logical::Metadata &was = before.slots[0], &now = layout.slots[0];
    change.summary =
        "took the layout of " + image_name + " into " + name + (wipe ? " exactly (wipe), " : ", ") +
        slots_changed(change.slots, layout.geometry.metadata_slot_count) + ": " + counted(now) +
        (wipe ? ", at the image's extents" : kept_text(was, now)) + dropped_text(was, now) + "; " +
        free_text(layout, 0) + "; the geometry as it was, " + kNoBytesWritten;
    return change;
}

SuperChange init_super(const logical::SuperStore &store, const logical::InitRequest &request,
                       bool force)
{
    // check() and not read(): metadata too damaged to read makes read throw, and such a super is
    // one that init has to be able to write over.
    const logical::SuperCheck check = store.check();
    const std::string &name = store.bytes().name();
    // Sound means readable, not flawless: a slot with one damaged copy and one sound copy still
    // counts, and is refused without `force`. Blank or unreadable metadata is written over without
    // it.
    const bool sound = check.geometry_used && check.exit_status() != kExitTrouble;
    if (sound && !force)
        throw Failure(name + " already holds sound metadata of " +
                      std::to_string(check.slots.size()) +
                      (check.slots.size() == 1 ? " slot" : " slots") +
                      ": super init writes over it only with --force" + kNothingWritten);
    logical::Layout layout;
    before_writing([&] { layout = logical::init_layout(request, store.physical()); });
    store.write_with_geometry(layout);

    // No notes: the old metadata is replaced and not read, so no backup was taken in place of a
    // damaged copy.
    SuperChange change{{}, logical::every_slot(layout), ""};
    // "over sound metadata" is reached only with `force`, since the refusal above has already
    // thrown otherwise.
    const std::string over = check.no_metadata() ? "where there was none"
                             : sound             ? "over sound metadata (--force)"
                                                 : "over damaged metadata";
    const logical::Metadata &metadata = layout.slots[0];
    std::vector<std::string> groups, partitions;
    // Listed from the layout built, not from the request, so the summary tells what was written. A
    // group with a maximum of 0 is named without a limit.
    for (const logical::Group &group : metadata.groups)
        groups.push_back(
            logical::quoted(group.name) +
            (group.maximum_size ? " (at most " + human_size(group.maximum_size) + ")" : ""));
    for (const logical::Partition &partition : metadata.partitions)
        partitions.push_back(logical::quoted(partition.name) + " (" + human_size(partition.size()) +
                             ")");
    change.summary =
        "wrote fresh metadata on " + name + ", " + over + ": " + geometry_text(layout.geometry) +
        "; " + (groups.size() == 1 ? "group " : "groups ") + in_words(groups) + "; " +
        (partitions.empty()
             ? "no partitions"
             : (partitions.size() == 1 ? "partition " : "partitions ") + in_words(partitions)) +
        "; " + free_text(layout, 0) + "; " + kNoBytesWritten;
    return change;
}

void tell_super_change(const SuperChange &change)
{
    // Notes and summary are passed as arguments to "%s" and not as the format, so a '%' in a name
    // is printed as it is.
    for (const std::string &note : change.notes)
        std::fprintf(stderr, "varnel: %s\n", note.c_str());
    std::fprintf(stderr, "%s\n", change.summary.c_str());
}

}  // namespace varnel::tool
