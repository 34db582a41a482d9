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
#include "transfer/pieces.h"
#include "transfer/source_window.h"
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
// Readers of the zeros made without writing, beside the writers.
constexpr unsigned kCheckers = 2;

// One write of an image onto a partition, across its pieces in order: the
// body first, from the second block on, the zeros made without writing
// read back as they are made, and the first block last of all, once they
// are all proven. Each piece is written as a partition of its own, by
// writers of its own, from the stretch of the image it holds; a physical
// partition is its one piece.
class ImageWrite {
public:
    ImageWrite(const Invocation &invocation, const Pieces &pieces, Source &source,
               const std::string &source_name, const std::optional<std::string> &block_map)
        : invocation_(invocation), pieces_(pieces), source_(source), source_name_(source_name),
          block_map_(block_map), first_geometry_(pieces.first().geometry()),
          asked_(pieces.first().zero_plan(false).method), first_(first_geometry_.io_block),
          scratch_(pieces.largest_io_block()), zeros_(pieces.largest_io_block(), true),
          check_(zeros_.get(), kCheckers)
    {
    }

    void run();
    void print_summary() const;

private:
    // Writes piece `index` from the window's stretch of the image, and with
    // --erase-rest makes zeros of what the image leaves of it. false once
    // the image has ended and there is nothing more to do.
    bool write_piece(size_t index, SourceWindow &window, TransferProgress &progress);
    // Completes a block of `piece` that the image leaves partly open
    // (`open`, or past its end) with the partition's own bytes there.
    void complete_last(const Piece &piece, BlockRun *run, uint8_t *bytes,
                       const std::vector<Span> &open);
    void write_first_block();
    // What a failure leaves on the partition: how far the write had come
    // for certain, the first block as it was; `touched` where blocks past
    // that may have been written all the same. Zeros made without writing
    // are the image's on the partition once they are proven.
    std::string stopped(uint64_t settled, bool touched = false) const;

    const Invocation &invocation_;
    const Pieces &pieces_;
    Source &source_;
    const std::string &source_name_;
    const std::optional<std::string> &block_map_;
    Geometry first_geometry_;
    ZeroMethod asked_;
    // A piece refused discards or holes: its zeros, and every later
    // piece's, were written.
    bool refused_ = false;
    BlockMemory first_;
    BlockMemory scratch_;
    // Reads the partition's own bytes for the blocks the image leaves
    // partly open, which come in order: opened at the first of them in a
    // piece, and moving forward only, as every handle does.
    std::optional<PartitionHandle> back_reader_;
    BlockMemory zeros_;
    ZeroCheck check_;
    Tally tally_;
    // The writers count the blocks they write whole. In those the image
    // leaves partly open, the partition's own bytes read and written back
    // around the image's (past its end, and where it leaves them open) are
    // none of the image's written; and what it leaves open there, or in an
    // open first block, no writer steps over to count it as skipped.
    uint64_t written_back_ = 0;
    uint64_t left_open_ = 0;
    // What the first block is to hold: nothing to do until the image says.
    BlockRun::Kind first_kind_ = BlockRun::Kind::kOpen;
    // The image's size, once it has ended.
    std::optional<uint64_t> image_size_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string ImageWrite::stopped(uint64_t settled, bool touched) const
{
    const std::string name = for_stream(pieces_.name, stderr);
    if (settled > first_geometry_.length(0))
        return "the write stopped: " + name + " holds the image's bytes " +
               std::to_string(first_geometry_.length(0)) + " to " + std::to_string(settled) +
               ", its first I/O block as it was";
    if (!touched)
        return "nothing was written";
    // Writers that went on past the block where another failed have put
    // some of the image there, but none of it from its second block on.
    return "the write stopped: " + name +
           " holds none of the image's bytes for certain, its first I/O block as it was";
}

void ImageWrite::run()
{
    const ProgressStyle style = progress_style(invocation_.progress_json);
    {
        const std::optional<uint64_t> size = source_.size();
        TransferProgress progress(style, "write", "writing " + pieces_.name,
                                  size ? size : source_.input_size());
        SourceWindow window(source_);
        for (size_t index = 0; index < pieces_.pieces.size(); index++) {
            if (!write_piece(index, window, progress))
                break;
        }
        progress.update(size ? *image_size_ : source_.input_read());
    }
    try {
        // What is still unread when the writers are done: the phase's
        // first line tells how much of it the readers proved meanwhile.
        std::optional<TransferProgress> checking;
        if (const uint64_t heard = check_.heard(); heard > 0)
            checking.emplace(style, "check", "checking " + pieces_.name, heard);
        check_.finish([&](uint64_t proven) {
            if (checking)
                checking->update(proven);
        });
    } catch (const Failure &failure) {
        fail_leaving(failure, stopped(std::min(*image_size_, check_.unproven()), true));
    }
    const Tally mended = check_.tally();
    tally_.written += mended.written;
    tally_.mended += mended.mended;
    // Past this, the write is whole but for its first block, which a
    // signal no longer stops: the partition is then all the image's.
    if (int caught = Interruption::signal())
        fail_leaving(Interrupted(caught), stopped(*image_size_));
    write_first_block();
    tally_.written -= written_back_;
    tally_.skipped += left_open_;
}

bool ImageWrite::write_piece(size_t index, SourceWindow &window, TransferProgress &progress)
{
    const Piece &piece = pieces_.pieces[index];
    const Geometry geometry = piece.geometry();
    const std::optional<uint64_t> size = source_.size();
    // The image's bytes cut so far, in the whole partition.
    uint64_t cut = image_size_.value_or(piece.start());
    // The image's bytes that are on the partition; a stream's progress
    // is told in the bytes read of it, as its size is not known.
    auto written = [&](uint64_t settled) {
        progress.update(size ? std::min(piece.start() + settled, cut) : source_.input_read());
    };
    std::optional<ParallelWriter> writer;
    try {
        if (!image_size_) {
            const bool last = index + 1 == pieces_.pieces.size();
            window.move_on(last ? std::nullopt : std::optional<uint64_t>(geometry.size));
            // An image that ends where a piece does is known to have ended
            // only at the next.
            if (index > 0 && window.image_ended()) {
                window.finish();
                image_size_ = piece.start();
            }
        }
        if (image_size_ && !invocation_.erase_rest)
            return false;
        ErasedStretches &erased = check_.piece(piece.partition);
        writer.emplace(piece.partition, piece.zero_plan(refused_), zeros_.get(), kWriters, kRooms,
                       index == 0 ? 1 : 0, erased);
        uint64_t rest = 0;
        if (!image_size_) {
            BlockCutter cutter(window, geometry, source_name_, pieces_.name, pieces_.size);
            back_reader_.reset();
            BlockRun run;
            for (;;) {
                const bool first = index == 0 && cutter.next_block() == 0;
                uint8_t *room = first ? nullptr : writer->room();
                uint8_t *bytes = room ? room : first_.get();
                if (!cutter.next(&run, bytes)) {
                    writer->give_back(room);
                    break;
                }
                cut = piece.start() + cutter.image_end();
                if (Interruption::signal()) {
                    writer->give_back(room);
                    Interruption::check();
                }
                complete_last(piece, &run, bytes, cutter.open_spans());
                // The first block waits for the end.
                if (first) {
                    first_kind_ = run.kind;
                    // No writer is given the first block, to step over.
                    if (run.kind == BlockRun::Kind::kOpen)
                        left_open_ += run.count == 1 ? run.image_bytes : first_geometry_.length(0);
                    if (run.count == 1)
                        continue;
                    run.first = 1;
                    run.count--;
                }
                writer->put(run, room);
                written(writer->settled());
                if (check_.failed())
                    check_.rethrow_failure();
            }
            // A producer the same signal ended leaves its stream cut short
            // here: not the image, whatever it may look like.
            Interruption::check();
            back_reader_.reset();
            // The window's end is the piece's, and the last piece's the
            // image's.
            if (cutter.image_end() < geometry.size || index + 1 == pieces_.pieces.size())
                image_size_ = cut;
            // A producer that failed before its first byte leaves an empty
            // stream, which must not pass for an image; --erase-rest would
            // even erase the partition for it.
            if (image_size_ == 0u)
                throw Failure(source_name_ + ": the image is empty");
            rest = (cutter.image_end() + geometry.io_block - 1) / geometry.io_block;
        }
        if (image_size_ && invocation_.erase_rest && rest < geometry.blocks())
            writer->zeros(rest, geometry.blocks() - rest);
        writer->finish(written);
        check_.rethrow_failure();
        Interruption::check();
    } catch (const Failure &failure) {
        Tally done = tally_;
        uint64_t settled = piece.start();
        const Failure *first = nullptr;
        if (writer) {
            writer->halt();
            // A writer's failure stopped the runs where it failed, before
            // anything the cutter met later.
            first = writer->failure();
            done.written += writer->tally().written;
            done.erased += writer->tally().erased;
            settled += writer->settled();
        }
        // A producer the same signal ended may have left a stream cut
        // inside a chunk or a frame: the signal is why.
        std::optional<Interrupted> interrupted;
        if (int caught = Interruption::signal())
            interrupted.emplace(caught);
        // The zeros heard so far are read back, but after a signal, which
        // stops the readers as it stops the writers; a reader's failure
        // lower on the partition than the writers' is why the write
        // stopped.
        check_.settle(!interrupted);
        if (check_.failure() && (!first || check_.failed_at() < settled))
            first = check_.failure();
        settled = std::min(settled, check_.unproven());
        fail_leaving(first         ? *first
                     : interrupted ? *interrupted
                                   : failure,
                     stopped(settled, done.written + done.erased > 0));
    }
    const Tally done = writer->tally();
    tally_.written += done.written;
    tally_.erased += done.erased;
    tally_.mended += done.mended;
    tally_.skipped += done.skipped;
    refused_ = refused_ || writer->refused();
    return true;
}

void ImageWrite::complete_last(const Piece &piece, BlockRun *run, uint8_t *bytes,
                               const std::vector<Span> &open)
{
    // Only a block cut from several extents, or where the image ends, is
    // in the buffer; any other run is the same over all its blocks.
    if (!run->in_buffer)
        return;
    const uint32_t length = piece.geometry().length(run->first);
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
        back_reader_.emplace(piece.partition, PartitionHandle::Mode::kRead);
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
        PartitionHandle handle(pieces_.first().partition, PartitionHandle::Mode::kWrite);
        handle.write(0, bytes);
        handle.close();
    } catch (const Failure &failure) {
        fail_leaving(failure, "the rest of the image is on " + for_stream(pieces_.name, stderr) +
                                  ", but not its first I/O block");
    }
    tally_.written += first_geometry_.length(0);
}

void ImageWrite::print_summary() const
{
    const double seconds = seconds_since(start_);
    const bool refused = refused_;
    if (invocation_.json) {
        nlohmann::ordered_json summary = {
            {"partition", pieces_.name},
            {"source", source_name_},
            {"block_map", block_map_ ? nlohmann::ordered_json(*block_map_) : nullptr},
            {"image_size", image_size_.value_or(0)},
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
    line += for_stream(pieces_.name, stderr);
    line += " in ";
    line += took;
    // A stream's size is known only now.
    line += ": an image of ";
    line += human_size(image_size_.value_or(0));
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
    const Pieces pieces = find_pieces(images, name, true, "writing", "nothing was written");
    // The running system's root told before a SOURCE that lies on it.
    for (const Piece &piece : pieces.pieces)
        check_safe_to_write(piece.partition, invocation.force);
    for (const Piece &piece : pieces.pieces)
        refuse_writing_from_itself(piece.partition, image.reaches);
    const HeldLocks owner = images.own(pieces.first().partition.device, name, true);
    require_fit(image.name, source->size(), pieces.name, pieces.size, "nothing was written");

    ImageWrite write(invocation, pieces, *source, image.name, image.block_map);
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
