// SPDX-License-Identifier: Apache-2.0
// varnel erase NAME [--blocks N] [--zero]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "commands/boot_message.h"
#include "commands/commands.h"
#include "commands/logical_pieces.h"
#include "devices/boot_record.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "devices/safety.h"
#include "devices/slot_metadata.h"
#include "failure.h"
#include "output/human_size.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/terminal_text.h"
#include "transfer/block_memory.h"
#include "transfer/block_writer.h"
#include "transfer/interruption.h"
#include "transfer/partition_handle.h"
#include "transfer/pieces.h"
#include "transfer/piecewise_erase.h"
#include "varnel.h"

namespace varnel::tool {
namespace {

// As the header tells: I/O blocks are 512 KiB, or the whole partition when
// it is smaller.
constexpr uint64_t kLargestIoBlock = 512 * 1024;

// The bytes an erase covers from the partition's start: all of them, or
// `blocks` I/O blocks, which must lie within the partition. A partition that
// ends inside a block has a short last block, which counts as one, as the
// library counts it; a partition of pieces has every piece's blocks in turn.
uint64_t erase_length(const Pieces &pieces, std::optional<int> blocks)
{
    if (!blocks)
        return pieces.size;
    const uint64_t count = pieces.blocks();
    if (static_cast<uint64_t>(*blocks) > count) {
        const std::string which =
            pieces.pieces.size() == 1
                ? " of " + human_size(pieces.first().partition.io_block)
                : ", those of its " + std::to_string(pieces.pieces.size()) + " extents in turn";
        throw Failure(for_stream(pieces.name, stderr) + " holds " + std::to_string(count) +
                      " I/O blocks" + which + ": it has no " + std::to_string(*blocks) +
                      " to erase");
    }
    return pieces.bytes_of_blocks(static_cast<uint64_t>(*blocks));
}

// "erased cache in 0.1 s: all of its 40.0 MiB, 40.0 MiB discarded, 0 B
// zero-filled and verified"
void print_summary(const std::string &name, uint64_t size, uint64_t length,
                   std::optional<int> blocks, const EraseTally &tally,
                   std::chrono::steady_clock::time_point start)
{
    char took[32];
    std::snprintf(took, sizeof(took), "%.1f s", seconds_since(start));
    std::string what;
    if (!blocks) {
        what = "all of its " + human_size(size);
    } else {
        what = *blocks == 1 ? "its first I/O block"
                            : "its first " + std::to_string(*blocks) + " I/O blocks";
        what += " (" + human_size(length) + " of " + human_size(size) + ")";
    }
    std::fprintf(stderr, "erased %s in %s: %s, %s discarded, %s zero-filled and verified\n",
                 for_stream(name, stderr).c_str(), took, what.c_str(),
                 human_size(tally.discarded).c_str(), human_size(tally.zero_filled).c_str());
}

// --zero: verified zeros over the range, as write makes the zeros a device
// does not make itself, piece by piece; a signal stops it between two
// blocks. Returns the bytes written.
uint64_t write_zeros(const Pieces &pieces, uint64_t length, ProgressBar &bar)
{
    BlockMemory zeros(pieces.largest_io_block(), true);
    ZeroPlan plan{ZeroMethod::kWrite};
    Tally tally;
    ProgressBar::report(0, &bar);
    for (const Piece &piece : pieces.pieces) {
        if (piece.start() > 0 && piece.start() >= length)
            break;
        const uint64_t covered = std::min(length - piece.start(), piece.partition.size);
        PartitionHandle handle(piece.partition, PartitionHandle::Mode::kWrite);
        const Geometry &geometry = handle.geometry();
        BlockWriter writer(handle, plan, zeros.get(), tally, nullptr);
        bar.count_from(piece.start());
        writer.on_progress(ProgressBar::report, &bar);
        try {
            // The whole piece, its short last block too, or whole blocks.
            writer.zeros(0, covered >= geometry.size ? geometry.blocks()
                                                     : covered / geometry.io_block);
            writer.flush();
        } catch (const Interrupted &stopped) {
            // Each block is written and read back before the next is begun.
            const uint64_t done = piece.start() + geometry.offset(handle.block());
            fail_leaving(stopped, "the erase stopped: " + erase_left(pieces.name, done, length,
                                                                     "zero-filled and verified"));
        }
        handle.close();
    }
    return tally.written;
}

// For fastbootd's erase of "misc" that holds sound A/B slot metadata: its
// first I/O block as the erase is to leave it, zeros but for the metadata,
// which is put in `kept`. nullopt where there is no such metadata, and the
// erase is a plain one.
std::optional<std::string> first_block_keeping(const Partition &partition,
                                               std::optional<SlotMetadata> *kept)
{
    if (partition.name != kMisc)
        return std::nullopt;
    const std::string block = read_misc_block(partition.record);
    if (block.size() < kSlotMetadataOffset + kSlotMetadataSize)
        return std::nullopt;
    const std::string metadata = block.substr(kSlotMetadataOffset, kSlotMetadataSize);
    SlotMetadata found = read_slot_metadata(metadata);
    if (!found.valid())
        return std::nullopt;
    *kept = found;
    std::string zeros(block.size(), '\0');
    zeros.replace(kSlotMetadataOffset, kSlotMetadataSize, metadata);
    return zeros;
}

}  // namespace

int run_erase(const Invocation &invocation)
{
    const std::string &name = invocation.name;
    ImageMode images(invocation.images, invocation.wait);
    images.open(name, true, true);
    ImageMode::Needs needs;
    // An image file is discarded through a loop device; the pieces of a
    // logical partition are loop devices already.
    if (images.active() && !invocation.zero && !images.pieces(name)) {
        uint64_t size = images.size(name);
        uint64_t io_block = std::min(size, kLargestIoBlock);
        uint64_t length = invocation.blocks
                              ? std::min(size, static_cast<uint64_t>(*invocation.blocks) * io_block)
                              : size;
        if (length >= kShortestDiscard)
            needs.loop_for = "erasing " + human_size(length) + " (by discard)";
    }
    images.enter(needs);
    const Pieces pieces = find_pieces(images, name, true, "erasing", "nothing was erased");
    for (const Piece &piece : pieces.pieces)
        check_safe_to_write(piece.partition, invocation.force);
    const HeldLocks owner = images.own(pieces.on_disk().partition.device, name, true);
    const uint64_t length = erase_length(pieces, invocation.blocks);
    ProgressBar bar("erasing " + name, length);
    EraseTally tally{&bar};
    const auto start = std::chrono::steady_clock::now();
    // Before this nothing is erased, and a signal ends the tool as it
    // would any program; from here on it stops the erase between two
    // pieces, to say what the partition holds.
    Interruption interruption;
    if (invocation.zero) {
        tally.zero_filled = write_zeros(pieces, length, bar);
        bar.finish();
        print_summary(name, pieces.size, length, invocation.blocks, tally, start);
        return 0;
    }
    std::optional<SlotMetadata> kept;
    std::optional<std::string> first_block;
    if (invocation.keep_slot_metadata && !invocation.blocks)
        first_block = first_block_keeping(pieces.first().partition, &kept);
    uint64_t from = 0;
    if (first_block) {
        // The metadata first: an erase cut short anywhere leaves it.
        ProgressBar::report(0, &bar);
        write_misc_block(pieces.first().partition.record, *first_block);
        tally.zero_filled += first_block->size();
        tally.at = static_cast<int64_t>(first_block->size());
        from = 1;
    }
    const int error = erase_in_pieces(pieces, from, length, tally, "the erase stopped");
    bar.finish();
    if (error != 0) {
        errno = error;
        std::string message = with_errno("erasing " + for_stream(name, stderr) + " failed");
        if (discards_refused(error))
            message += " (the device refuses discards: --zero writes verified zeros instead)";
        throw Failure(message);
    }
    print_summary(name, pieces.size, length, invocation.blocks, tally, start);
    if (kept)
        std::fprintf(stderr,
                     "kept %s in %s, which the client's slot commands read: the boot "
                     "message and every other byte erased\n",
                     describe_slot_metadata(*kept).c_str(), kMisc);
    return 0;
}

}  // namespace varnel::tool
