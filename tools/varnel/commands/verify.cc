// SPDX-License-Identifier: Apache-2.0
// varnel verify NAME SOURCE... [--json] [--progress=json]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/block_maps.h"
#include "commands/commands.h"
#include "commands/logical_pieces.h"
#include "commands/sources.h"
#include "devices/image_mode.h"
#include "devices/partition_table.h"
#include "failure.h"
#include "images/source.h"
#include "output/human_size.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/terminal_text.h"
#include "transfer/block_cutter.h"
#include "transfer/block_memory.h"
#include "transfer/partition_handle.h"
#include "transfer/pieces.h"
#include "transfer/source_window.h"

namespace varnel::tool {
namespace {

// The first offset in [from, to) where the two blocks differ.
std::optional<uint32_t> difference(const uint8_t *image, const uint8_t *device, uint32_t from,
                                   uint32_t to)
{
    if (from >= to || std::memcmp(image + from, device + from, to - from) == 0)
        return std::nullopt;
    while (image[from] == device[from])
        from++;
    return from;
}

struct Comparison {
    std::optional<uint64_t> difference;
    uint64_t compared = 0;
    uint64_t skipped = 0;
    // Why the image cannot be the partition's bytes, where it goes on past
    // the partition's end; "" otherwise.
    std::string longer;
};

// The image, watched for a failure of its own: the cutter's other failure,
// an image that goes on past the partition's end, is a difference, where
// an image that cannot be read is trouble.
class WatchedSource : public Source {
    template <typename Call> auto watch(Call call)
    {
        try {
            return call();
        } catch (...) {
            failed_ = true;
            throw;
        }
    }

public:
    explicit WatchedSource(Source &source) : source_(source) {}
    bool failed() const { return failed_; }

    std::string description() const override { return source_.description(); }
    std::optional<uint64_t> size() const override { return source_.size(); }
    bool next(Extent *extent) override
    {
        return watch([&] { return source_.next(extent); });
    }
    size_t read_data(void *buffer, size_t length) override
    {
        return watch([&] { return source_.read_data(buffer, length); });
    }
    void finish() override
    {
        watch([&] {
            source_.finish();
            return 0;
        });
    }
    uint64_t input_read() const override { return source_.input_read(); }
    std::optional<uint64_t> input_size() const override { return source_.input_size(); }

private:
    Source &source_;
    bool failed_ = false;
};

// The cutter's next run, or false once the image has ended or where it goes
// on past the partition's end (said in `result`).
bool next_run(BlockCutter &cutter, const WatchedSource &source, BlockRun *run, uint8_t *buffer,
              Comparison *result)
{
    try {
        return cutter.next(run, buffer);
    } catch (const Failure &failure) {
        if (source.failed())
            throw;
        result->longer = failure.what();
        return false;
    }
}

// Compares the partition, block by block across its pieces in order, with
// what the image says of it, up to the first difference. Blocks the image
// leaves open are stepped over, never read.
Comparison compare(const Pieces &pieces, WatchedSource &source, const std::string &source_name,
                   TransferProgress &progress)
{
    const uint32_t room = pieces.largest_io_block();
    BlockMemory image(room), device(room), zeros(room, true);
    Comparison result;
    const std::vector<Span> none;
    SourceWindow window(source);
    for (size_t index = 0; index < pieces.pieces.size(); index++) {
        const Piece &piece = pieces.pieces[index];
        const Geometry geometry = piece.geometry();
        const bool last = index + 1 == pieces.pieces.size();
        window.move_on(last ? std::nullopt : std::optional<uint64_t>(geometry.size));
        // An image that ends where a piece does is known to have ended
        // only at the next.
        if (index > 0 && window.image_ended()) {
            window.finish();
            break;
        }
        PartitionHandle reader(piece.partition, PartitionHandle::Mode::kRead);
        BlockCutter cutter(window, geometry, source_name, pieces.name, pieces.size);
        BlockRun run;
        while (next_run(cutter, source, &run, image.get(), &result)) {
            progress.update(source.size() ? piece.start() + cutter.image_end()
                                          : source.input_read());
            if (run.kind == BlockRun::Kind::kOpen) {
                result.skipped +=
                    run.in_buffer ? run.image_bytes : geometry.bytes(run.first, run.count);
                continue;
            }
            for (uint64_t block = run.first; block < run.first + run.count; block++) {
                reader.read(block, device.get());
                const uint8_t *expected = run.in_buffer ? image.get() : zeros.get();
                uint32_t end =
                    block + 1 == run.first + run.count ? run.image_bytes : geometry.length(block);
                // What the image leaves open inside the block is not compared.
                uint32_t at = 0, open_bytes = 0, open_before = 0;
                std::optional<uint32_t> found;
                for (const Span &open : run.in_buffer ? cutter.open_spans() : none) {
                    if (!found) {
                        found = difference(expected, device.get(), at, open.offset);
                        if (!found)
                            open_before += open.length;
                    }
                    open_bytes += open.length;
                    at = open.offset + open.length;
                }
                if (!found)
                    found = difference(expected, device.get(), at, end);
                if (found) {
                    // The bytes of this block before the difference were
                    // compared too.
                    result.compared += *found - open_before;
                    result.skipped += open_before;
                    result.difference = piece.start() + geometry.offset(block) + *found;
                    return result;
                }
                result.compared += end - open_bytes;
                result.skipped += open_bytes;
            }
        }
        // The window's end is the piece's, and the last piece's the image's.
        if (!result.longer.empty() || cutter.image_end() < geometry.size)
            break;
    }
    return result;
}

}  // namespace

int run_verify(const Invocation &invocation)
{
    const std::string &name = invocation.name;
    ImageMode images(invocation.images, invocation.wait);
    images.open(name, false, false);
    MappedImage image = open_mapped_image(invocation);
    Source *source = image.source.get();
    const std::string source_name = sources_name(invocation.sources);
    images.enter({});
    const Pieces pieces = find_pieces(images, name, false, "verifying", "nothing was compared");
    const HeldLocks owner = images.own(pieces.on_disk().partition.device, name, false);
    std::optional<uint64_t> size = source->size();
    // A difference is the status returned, never a failure thrown (main.cc).
    auto differs = [](const std::string &why) {
        std::fflush(stdout);
        std::fprintf(stderr, "varnel: %s\n", why.c_str());
        return kExitDifferent;
    };
    try {
        require_fit(source_name, size, pieces.name, pieces.size, "the two cannot be the same");
    } catch (const Failure &larger) {
        return differs(larger.what());
    }
    const auto start = std::chrono::steady_clock::now();
    Comparison result;
    {
        TransferProgress progress(progress_style(invocation.progress_json), "verify",
                                  "verifying " + name, size ? size : source->input_size());
        WatchedSource watched(*source);
        result = compare(pieces, watched, source_name, progress);
    }
    if (!result.longer.empty())
        return differs(result.longer + ": the two cannot be the same");
    const double seconds = seconds_since(start);
    if (invocation.json) {
        nlohmann::ordered_json summary = {
            {"partition", name},
            {"source", source_name},
            {"block_map", image.map ? nlohmann::ordered_json(*image.map) : nullptr},
            {"equal", !result.difference}};
        summary["first_difference"] =
            result.difference ? nlohmann::ordered_json(*result.difference) : nullptr;
        summary["bytes_compared"] = result.compared;
        summary["bytes_skipped"] = result.skipped;
        summary["seconds"] = seconds;
        print_json(summary, -1);
    }
    if (result.difference)
        return differs(for_stream(name, stderr) + " differs from " + source_name + " at byte " +
                       std::to_string(*result.difference));
    if (!invocation.json)
        std::fprintf(stderr, "%s holds %s: %s compared, %s left open by the image, in %.1f s\n",
                     for_stream(name, stderr).c_str(), source_name.c_str(),
                     human_size(result.compared).c_str(), human_size(result.skipped).c_str(),
                     seconds);
    return 0;
}

}  // namespace varnel::tool
