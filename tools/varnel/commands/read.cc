// SPDX-License-Identifier: Apache-2.0
// varnel read NAME DEST [--size BYTES] [--sparse | --android-sparse]
//     [--bmap FILE] [--json] [--progress=json]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/logical_pieces.h"
#include "commands/own_places.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "failure.h"
#include "files/output_file.h"
#include "images/bmap.h"
#include "images/sparse_writer.h"
#include "output/human_size.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/terminal_text.h"
#include "transfer/block_memory.h"
#include "transfer/interruption.h"
#include "transfer/partition_handle.h"
#include "transfer/pieces.h"

namespace varnel::tool {
namespace {

// Copies a partition, in one piece or several, into a file or standard output as raw bytes, with
// holes or as an Android sparse image, and can write a block map of the same bytes. Destinations
// are resolved and checked before the root is entered; then the pieces are found and owned. Each
// I/O block goes through one shared buffer to DEST and then to the map, which gathers it into
// blocks of its own size. The map's file is written last, once DEST is finished.
const char *format_name(ReadFormat format)
{
    switch (format) {
    case ReadFormat::kRaw:
        break;
    case ReadFormat::kSparse:
        return "sparse";
    case ReadFormat::kAndroidSparse:
        return "android-sparse";
    }
    return "raw";
}

// The block map of what is read, in blocks of 4096 bytes (as maps are
// made of the file systems that images hold) wherever the I/O blocks end.
class ReadMap {
public:
    static constexpr uint32_t kBlock = 4096;

    explicit ReadMap(uint64_t size) : builder_(size, kBlock) {}

    // Takes any length. While nothing is staged, whole blocks go to the builder straight from the
    // caller's bytes; the rest waits in staging_. Two calls of 6144 bytes show both ways: the
    // first passes on 4096 and stages 2048, the second fills the staged block with 2048 and passes
    // its other 4096 on directly.
    void add(const uint8_t *bytes, size_t length)
    {
        while (length > 0) {
            if (staged_ == 0 && length >= kBlock) {
                block(bytes, kBlock);
                bytes += kBlock;
                length -= kBlock;
                continue;
            }
            // At most what the staged block still lacks, so the copy never runs past staging_.
            size_t n = std::min<size_t>(length, kBlock - staged_);
            std::memcpy(staging_.data() + staged_, bytes, n);
            staged_ += n;
            bytes += n;
            length -= n;
            if (staged_ == kBlock) {
                block(staging_.data(), kBlock);
                staged_ = 0;
            }
        }
    }

    // The map's file, once the image's last bytes have been added.
    std::string text()
    {
        // The image's last block, where it ends short.
        if (staged_ != 0)
            block(staging_.data(), staged_);
        staged_ = 0;
        return block_map_text(builder_.finish());
    }

private:
    // One byte that is not zero makes the block count as data. The builder is given the bytes
    // either way, with the flag beside them.
    void block(const uint8_t *bytes, size_t length)
    {
        builder_.add(bytes, length, !all_zero(bytes, length));
    }

    BlockMapBuilder builder_;
    std::array<uint8_t, kBlock> staging_{};
    // Bytes waiting in staging_. Between calls it is below kBlock, since add() passes a full block
    // on at once.
    size_t staged_ = 0;
};

}  // namespace

int run_read(const Invocation &invocation)
{
    const std::string &name = invocation.name;
    const ReadFormat format = invocation.read_format;
    ImageMode images(invocation.images, invocation.wait);
    images.open(name, false, false);
    std::vector<Reach> destinations = {destination_reach(
        invocation.destination,
        "DEST " + (invocation.destination == kStandardStream ? std::string("(standard output)")
                                                             : invocation.destination))};
    // In the same list as DEST, so that refuse_own_images also catches a map that names the file
    // DEST does.
    if (invocation.bmap)
        destinations.push_back(destination_reach(*invocation.bmap, "--bmap " + *invocation.bmap));
    refuse_own_images(destinations, images);
    check_block_destinations(destinations);
    OutputFile destination(invocation.destination);
    std::optional<OutputFile> map_file;
    if (invocation.bmap)
        map_file.emplace(*invocation.bmap);
    if (format == ReadFormat::kSparse && !destination.takes_holes())
        throw Failure("--sparse makes holes, and " + destination.name() +
                      " is not a regular file that can have them");
    images.enter({});
    const Pieces pieces = find_pieces(images, name, false, "reading", "nothing was read");
    // Lives until run_read returns, and so spans the whole copy and the writing of the map.
    const HeldLocks owner = images.own(pieces.on_disk().partition.device, name, false);
    // This has to wait for enter(), as the partition is looked up under /dev/block in the root the
    // command then runs in. Every piece is compared, since a destination could be any one of them.
    for (const Piece &piece : pieces.pieces)
        refuse_own_partition(destinations, piece.partition);
    // Without --size the pieces are read whole. A smaller size ends the read early, even in the
    // middle of a block; a larger one is refused before DEST is begun.
    const uint64_t size = invocation.size.value_or(pieces.size);
    if (size > pieces.size)
        throw Failure(for_stream(name, stderr) + " holds " + exact_size(pieces.size) +
                      ": it has no " + exact_size(size) + " to read");
    const auto start = std::chrono::steady_clock::now();
    // One buffer serves all the pieces, whose I/O blocks can differ, so it is as large as the
    // largest of them.
    BlockMemory buffer(pieces.largest_io_block());
    std::optional<SparseWriter> sparse;
    std::optional<ReadMap> map;
    if (map_file)
        map.emplace(size);
    uint64_t holes = 0;
    uint64_t done = 0;
    // Tells the catch below whether DEST was touched: until then a failure passes on with its text
    // unchanged.
    bool begun = false;
    {
        TransferProgress progress(progress_style(invocation.progress_json), "read",
                                  "reading " + name, size);
        // A signal stops the read between two blocks, and DEST is left as a
        // failed read leaves it: no part of the partition passing for all.
        Interruption interruption;
        try {
            // The pieces in order, each through a handle of its own, as one
            // stream of bytes.
            for (const Piece &piece : pieces.pieces) {
                // Pieces that lie wholly past the bytes asked for are not opened.
                if (done >= size)
                    break;
                PartitionHandle reader(piece.partition, PartitionHandle::Mode::kRead);
                const Geometry &geometry = reader.geometry();
                for (uint64_t block = 0; block < geometry.blocks() && done < size; block++) {
                    Interruption::check();
                    reader.read(block, buffer.get());
                    // The block is read whole and only then cut to what is still wanted. With
                    // blocks of 4096 bytes and --size 10000, the third read fills the buffer and
                    // 1808 bytes of it go on.
                    const uint32_t length = static_cast<uint32_t>(
                        std::min<uint64_t>(geometry.length(block), size - done));
                    // DEST is touched only once there is something to put in
                    // it.
                    if (!begun) {
                        int fd = destination.begin();
                        begun = true;
                        // The writer works on the descriptor that begin() returns, so it cannot be
                        // made any earlier.
                        if (format == ReadFormat::kAndroidSparse)
                            sparse.emplace(fd, destination.name(), size);
                    }
                    // With --sparse only a complete I/O block of zeros becomes a hole. One that
                    // --size cuts short, such as a last 1808 bytes, is appended even when it is
                    // all zeros.
                    if (sparse) {
                        sparse->add(buffer.get(), length);
                    } else if (format == ReadFormat::kSparse && length == geometry.length(block) &&
                               all_zero(buffer.get(), length)) {
                        destination.hole(length);
                        holes += length;
                    } else {
                        destination.append(buffer.get(), length);
                    }
                    if (map)
                        map->add(buffer.get(), length);
                    // Counted after DEST has been given the block, so a failure while handing one
                    // over leaves that block out of the count.
                    done += length;
                    progress.update(done);
                }
            }
            // A signal that came during the last block is still noticed here, before DEST is
            // finished.
            Interruption::check();
            // The sparse writer uses DEST's descriptor, so it has to end before DEST does.
            if (sparse)
                sparse->finish();
            destination.finish();
        } catch (const Failure &failure) {
            // Before the first block DEST was not touched, and standard
            // output may have had nothing yet.
            if (!begun || (destination.is_standard_output() && done == 0))
                throw;
            std::string text = failure.what();
            text += destination.is_standard_output()
                        ? " (standard output had the first " + std::to_string(done) + " bytes)"
                        : " (" + destination.name() + " keeps none of it)";
            // Only the text grows; the status stays that of the failure that stopped the read.
            throw Failure(text, failure.status());
        }
    }
    // DEST is whole: a map that cannot be written leaves it so.
    if (map_file)
        map_file->write(map->text());
    // Taken after the map is written, so the time covers that too.
    const double seconds = seconds_since(start);
    if (invocation.json) {
        print_json({{"partition", name},
                    {"destination", destination.name()},
                    {"block_map", map_file ? nlohmann::ordered_json(map_file->name()) : nullptr},
                    {"format", format_name(format)},
                    {"bytes_read", size},
                    {"bytes_in_holes", holes},
                    {"seconds", seconds}},
                   -1);
    } else {
        std::string more;
        // Only --sparse adds to holes, so the other formats leave this out, as does a read that
        // met no block of zeros.
        if (holes)
            more += ", " + human_size(holes) + " of it as holes";
        if (map_file)
            more += ", its block map in " + map_file->name();
        // The summary goes to stderr because standard output may be DEST and hold the partition's
        // bytes.
        std::fprintf(stderr, "read %s of %s into %s in %.1f s%s\n", human_size(size).c_str(),
                     for_stream(name, stderr).c_str(), destination.name().c_str(), seconds,
                     more.c_str());
    }
    return 0;
}

}  // namespace varnel::tool
