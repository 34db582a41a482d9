// SPDX-License-Identifier: Apache-2.0
#include "transfer/image_write.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/logical_pieces.h"
#include "commands/own_places.h"
#include "commands/sources.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "devices/safety.h"
#include "failure.h"
#include "output/human_size.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/terminal_text.h"
#include "transfer/block_cutter.h"
#include "transfer/block_memory.h"
#include "transfer/interruption.h"
#include "transfer/parallel_writer.h"
#include "transfer/partition_handle.h"
#include "transfer/zero_check.h"

namespace varnel::tool {
namespace {

// Writers at once, each with a handle and a thread of its own, and the
// blocks of memory for the runs on their way to them. On loop devices over
// a file on disk (with direct I/O, and through the file's cache) and over
// memory alike, four writers take about half the time of one, six 5-10%
// less than four, and eight no less than six: the device is then as busy
// as it gets, whatever it is.
constexpr unsigned kWriters = 6;
// A decompressed image comes in bursts: its data at the speed of a copy,
// then a long wait while its zeros are decompressed, in which the writers
// have nothing to do. Four blocks for each writer hold a burst of a few
// MiB while they catch up, so that the decompressor is seldom kept
// waiting: an xz image of 1 GiB with 8 MiB runs of data took 2.8 to 3.7 s
// onto an image file on disk with two blocks for each writer, 2.4 to 2.6 s
// with four (2.3 s to decompress alone), and no less with six. A raw image
// goes no faster or slower for it.
constexpr unsigned kRooms = 4 * kWriters;
// Readers of the zeros made without writing: two take half the time of
// one, four no less than two.
constexpr unsigned kCheckers = 2;

// One write of an image onto a partition: the body first, from the
// second block on, then the check of the zeros made without writing, and
// the first block last of all.
class ImageWrite {
public:
    ImageWrite(const Invocation &invocation, const Partition &partition, Source &source,
               const std::string &source_name, const std::optional<std::string> &block_map,
               ZeroPlan plan)
        : invocation_(invocation), partition_(partition), source_(source),
          source_name_(source_name),
          block_map_(block_map), geometry_{partition.size, partition.io_block}, plan_(plan),
          first_(geometry_.io_block), scratch_(geometry_.io_block), zeros_(geometry_.io_block, true)
    {
    }

    void run();
    void print_summary() const;

private:
    void write_body();
    // Completes a block that the image leaves partly open (`open`, or past
    // its end) with the partition's own bytes there.
    void complete_last(BlockRun *run, uint8_t *bytes, const std::vector<Span> &open);
    void write_first_block();
    // What a failure leaves on the partition: how far the write had come
    // for certain, the first block as it was; `touched` where blocks past
    // that may have been written all the same.
    std::string stopped(uint64_t settled, bool touched = false) const;

    const Invocation &invocation_;
    const Partition &partition_;
    Source &source_;
    const std::string &source_name_;
    const std::optional<std::string> &block_map_;
    Geometry geometry_;
    ZeroPlan plan_;
    ZeroMethod asked_ = plan_.method;
    BlockMemory first_;
    BlockMemory scratch_;
    // Reads the partition's own bytes for the blocks the image leaves
    // partly open, which come in order: opened at the first of them, and
    // moving forward only, as every handle does.
    std::optional<PartitionHandle> back_reader_;
    BlockMemory zeros_;
    Tally tally_;
    // The writers count the blocks they write whole. In those the image
    // leaves partly open, the partition's own bytes read and written back
    // around the image's (past its end, and where it leaves them open) are
    // none of the image's written; and what it leaves open there, or in an
    // open first block, no writer steps over to count it as skipped.
    uint64_t written_back_ = 0;
    uint64_t left_open_ = 0;
    ZeroRuns erased_;
    // What the first block is to hold: nothing to do until the image says.
    BlockRun::Kind first_kind_ = BlockRun::Kind::kOpen;
    uint64_t image_size_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string ImageWrite::stopped(uint64_t settled, bool touched) const
{
    if (settled > geometry_.length(0))
        return "the write stopped: " + for_stream(partition_.name, stderr) +
               " holds the image's bytes " + std::to_string(geometry_.length(0)) + " to " +
               std::to_string(settled) + ", its first I/O block as it was";
    if (!touched)
        return "nothing was written";
    // Writers that went on past the block where another failed have put
    // some of the image there, but none of it from its second block on.
    return "the write stopped: " + for_stream(partition_.name, stderr) +
           " holds none of the image's bytes for certain, its first I/O block as it was";
}

void ImageWrite::run()
{
    const ProgressStyle style = progress_style(invocation_.progress_json);
    {
        std::optional<uint64_t> size = source_.size();
        TransferProgress progress(style, "write", "writing " + partition_.name,
                                  size ? size : source_.input_size());
        ParallelWriter writer(partition_, plan_, zeros_.get(), kWriters, kRooms, 1);
        BlockCutter cutter(source_, geometry_, source_name_, partition_.name);
        // The image's bytes that are on the partition; a stream's progress
        // is told in the bytes read of it, as its size is not known.
        auto written = [&](uint64_t settled) {
            progress.update(size ? std::min(settled, cutter.image_end()) : source_.input_read());
        };
        try {
            BlockRun run;
            for (;;) {
                uint8_t *room = cutter.next_block() == 0 ? nullptr : writer.room();
                uint8_t *bytes = room ? room : first_.get();
                if (!cutter.next(&run, bytes)) {
                    writer.give_back(room);
                    break;
                }
                if (Interruption::signal()) {
                    writer.give_back(room);
                    Interruption::check();
                }
                complete_last(&run, bytes, cutter.open_spans());
                // The first block waits for the end.
                if (run.first == 0) {
                    first_kind_ = run.kind;
                    // No writer is given the first block, to step over.
                    if (run.kind == BlockRun::Kind::kOpen)
                        left_open_ += run.count == 1 ? run.image_bytes : geometry_.length(0);
                    if (run.count == 1)
                        continue;
                    run.first = 1;
                    run.count--;
                }
                writer.put(run, room);
                written(writer.settled());
            }
            // A producer the same signal ended leaves its stream cut short
            // here: not the image, whatever it may look like.
            Interruption::check();
            image_size_ = cutter.image_end();
            back_reader_.reset();
            // A producer that failed before its first byte leaves an empty
            // stream, which must not pass for an image; --erase-rest would
            // even erase the partition for it.
            if (image_size_ == 0)
                throw Failure(source_name_ + ": the image is empty");
            uint64_t rest = (image_size_ + geometry_.io_block - 1) / geometry_.io_block;
            if (invocation_.erase_rest && rest < geometry_.blocks()) {
                if (rest == 0) {
                    first_kind_ = BlockRun::Kind::kZero;
                    rest = 1;
                }
                if (rest < geometry_.blocks())
                    writer.zeros(rest, geometry_.blocks() - rest);
            }
            writer.finish(written);
            Interruption::check();
        } catch (const Failure &failure) {
            writer.halt();
            // A writer's failure stopped the runs where it failed, before
            // anything the cutter met later.
            const Failure *first = writer.failure();
            // A producer the same signal ended may have left a stream cut
            // inside a chunk or a frame: the signal is why.
            std::optional<Interrupted> interrupted;
            if (int caught = Interruption::signal())
                interrupted.emplace(caught);
            const Tally done = writer.tally();
            fail_leaving(first         ? *first
                         : interrupted ? *interrupted
                                       : failure,
                         stopped(writer.settled(), done.written + done.erased > 0));
        }
        written(geometry_.offset(geometry_.blocks()));
        tally_ = writer.tally();
        erased_ = writer.erased();
        plan_.refused = writer.refused();
    }
    try {
        if (!erased_.runs.empty()) {
            TransferProgress checking(style, "check", "checking " + partition_.name, erased_.bytes);
            check_zeros(partition_, erased_, zeros_.get(), tally_, checking, kCheckers);
        }
    } catch (const Failure &failure) {
        fail_leaving(failure, stopped(image_size_));
    }
    // Past this, the write is whole but for its first block, which a
    // signal no longer stops: the partition is then all the image's.
    if (int caught = Interruption::signal())
        fail_leaving(Interrupted(caught), stopped(image_size_));
    write_first_block();
    tally_.written -= written_back_;
    tally_.skipped += left_open_;
}

void ImageWrite::complete_last(BlockRun *run, uint8_t *bytes, const std::vector<Span> &open)
{
    // Only a block cut from several extents, or where the image ends, is
    // in the buffer; any other run is the same over all its blocks.
    if (!run->in_buffer)
        return;
    const uint32_t length = geometry_.length(run->first);
    const bool tail = run->image_bytes != length;
    const bool keep_tail = tail && !invocation_.erase_rest;
    const bool zero_tail = tail && invocation_.erase_rest;
    // A block the image leaves open to its end stays as it is.
    if (run->kind == BlockRun::Kind::kOpen && !zero_tail)
        return;
    if (!keep_tail && open.empty()) {
        if (run->kind == BlockRun::Kind::kOpen)
            run->kind = BlockRun::Kind::kZero;
        return;
    }
    // The library writes whole blocks: what the image leaves open in this
    // one (DONT_CARE, a map's unmapped bytes, the partition's own bytes
    // past the image's end) goes back as the partition holds it, so that
    // the pieces of a split image, written one at a time, keep each other's
    // bytes.
    if (!back_reader_)
        back_reader_.emplace(partition_, PartitionHandle::Mode::kRead);
    back_reader_->read(run->first, scratch_.get());
    if (keep_tail) {
        std::memcpy(bytes + run->image_bytes, scratch_.get() + run->image_bytes,
                    length - run->image_bytes);
        written_back_ += length - run->image_bytes;
    }
    for (const Span &span : open) {
        std::memcpy(bytes + span.offset, scratch_.get() + span.offset, span.length);
        written_back_ += span.length;
        left_open_ += span.length;
    }
    run->kind = BlockRun::Kind::kData;
}

void ImageWrite::write_first_block()
{
    if (first_kind_ == BlockRun::Kind::kOpen)
        return;
    const uint8_t *bytes = first_kind_ == BlockRun::Kind::kData ? first_.get() : zeros_.get();
    try {
        PartitionHandle handle(partition_, PartitionHandle::Mode::kWrite);
        handle.write(0, bytes);
        handle.close();
    } catch (const Failure &failure) {
        fail_leaving(failure, "the rest of the image is on " + for_stream(partition_.name, stderr) +
                                  ", but not its first I/O block");
    }
    tally_.written += geometry_.length(0);
}

void ImageWrite::print_summary() const
{
    const double seconds = seconds_since(start_);
    const bool refused = plan_.refused;
    if (invocation_.json) {
        nlohmann::ordered_json summary = {
            {"partition", partition_.name},
            {"source", source_name_},
            {"block_map", block_map_ ? nlohmann::ordered_json(*block_map_) : nullptr},
            {"image_size", image_size_},
            {"bytes_written", tally_.written},
            {"bytes_erased", tally_.erased},
            {"bytes_mended", tally_.mended},
            {"bytes_skipped", tally_.skipped}};
        if (refused)
            summary["zeros"] = "written";
        else if (tally_.erased > 0)
            summary["zeros"] = asked_ == ZeroMethod::kPunch ? "punched" : "discarded";
        else
            summary["zeros"] = nullptr;
        summary["seconds"] = seconds;
        print_json(summary, -1);
        return;
    }
    char took[32];
    std::snprintf(took, sizeof(took), "%.1f s", seconds);
    std::string line = "wrote " + source_name_;
    line += " onto ";
    line += for_stream(partition_.name, stderr);
    line += " in ";
    line += took;
    // A stream's size is known only now.
    line += ": an image of ";
    line += human_size(image_size_);
    line += ", ";
    line += human_size(tally_.written) + " written, " + human_size(tally_.erased) + " erased";
    if (tally_.mended > 0)
        line += " (" + human_size(tally_.mended) + " of it read back otherwise, and written)";
    line += ", " + human_size(tally_.skipped) + " left as they were";
    if (refused && asked_ == ZeroMethod::kDiscard)
        line += "; the device refuses discards, so its zeros were written";
    if (refused && asked_ == ZeroMethod::kPunch)
        line += "; the image's file system makes no holes, so its zeros were written";
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int write_image(const Invocation &invocation, const std::function<ImageToWrite()> &open_image)
{
    const std::string &name = invocation.name;
    ImageMode images(invocation.images, invocation.wait);
    images.open(name, true, true);
    ImageToWrite image = open_image();
    Source *source = image.source.get();
    // An image file gets holes for its zero stretches, punched by the tool
    // itself: with root or without, the file comes out the same, holes and
    // all, with no loop device to attach; the holes are read back through
    // the library as a discard's zeros are.
    images.enter({});
    refuse_pieces_for_now(images, name, "writing", true, "nothing was written");

    Partition partition = find_partition(name);
    // The running system's root told before a SOURCE that lies on it.
    check_safe_to_write(partition, invocation.force);
    refuse_writing_from_itself(partition, image.reaches);
    const HeldLocks owner = images.own(partition.device, name, true);
    require_fit(image.name, source->size(), partition, "nothing was written");
    ZeroPlan plan{ZeroMethod::kDiscard};
    if (images.active())
        plan = {ZeroMethod::kPunch, images.target_descriptor()};

    ImageWrite write(invocation, partition, *source, image.name, image.block_map, plan);
    {
        // Before this nothing is written, and a signal ends the tool as
        // it would any program; from here on it stops the write between
        // two blocks, to say what the partition holds.
        Interruption interruption;
        write.run();
    }
    write.print_summary();
    return 0;
}

}  // namespace varnel::tool
