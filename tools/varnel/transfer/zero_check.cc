// SPDX-License-Identifier: Apache-2.0
#include "transfer/zero_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "transfer/block_memory.h"
#include "transfer/interruption.h"

namespace varnel::tool {
namespace {

// One reader's share of the runs: a stretch of its own, read in order
// through a handle of its own, mended through another.
struct Share {
    std::vector<ZeroRuns::Run> runs;
    std::unique_ptr<PartitionHandle> reader;
    std::optional<BlockMemory> scratch;
    std::optional<PartitionHandle> mender;
    Tally tally;
    std::exception_ptr failure;
    uint64_t failed_at = UINT64_MAX;
    std::thread thread;
};

// The runs cut into `count` shares of about the same number of blocks,
// each run or piece of one in a single share, in order.
std::vector<Share> share_out(const ZeroRuns &erased, unsigned count)
{
    uint64_t blocks = 0;
    for (const ZeroRuns::Run &run : erased.runs)
        blocks += run.count;
    count = static_cast<unsigned>(std::clamp<uint64_t>(blocks, 1, count));
    std::vector<Share> shares(count);
    const uint64_t each = (blocks + count - 1) / count;
    size_t at = 0;
    uint64_t held = 0;
    for (const ZeroRuns::Run &run : erased.runs) {
        uint64_t first = run.first, left = run.count;
        while (left > 0) {
            if (held == each && at + 1 < shares.size()) {
                at++;
                held = 0;
            }
            const uint64_t n = at + 1 < shares.size() ? std::min(left, each - held) : left;
            shares[at].runs.push_back({first, n});
            held += n;
            first += n;
            left -= n;
        }
    }
    return shares;
}

}  // namespace

void check_zeros(const Partition &partition, const ZeroRuns &erased, const uint8_t *zeros,
                 Tally &tally, TransferProgress &progress, uint64_t checked_before,
                 unsigned readers)
{
    std::vector<Share> shares = share_out(erased, readers);
    const Geometry geometry{partition.size, partition.io_block};
    for (Share &share : shares) {
        share.reader = std::make_unique<PartitionHandle>(partition, PartitionHandle::Mode::kRead);
        share.scratch.emplace(geometry.io_block);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<uint64_t> checked = 0;
    std::atomic<bool> stop = false;
    unsigned running = 0;

    auto check = [&](Share &share) {
        // Opened at the first block to mend: on a device that keeps its
        // discards there is none.
        std::optional<BlockWriter> writer;
        ZeroPlan written{ZeroMethod::kWrite};
        uint64_t block = 0;
        try {
            for (const ZeroRuns::Run &run : share.runs) {
                for (block = run.first; block < run.first + run.count && !stop; block++) {
                    Interruption::check();
                    share.reader->read(block, share.scratch->get());
                    const uint32_t length = geometry.length(block);
                    if (!all_zero(share.scratch->get(), length)) {
                        if (!writer) {
                            share.mender.emplace(partition, PartitionHandle::Mode::kWrite);
                            writer.emplace(*share.mender, written, zeros, share.tally, nullptr);
                        }
                        writer->zeros(block, 1);
                        share.tally.mended += length;
                    }
                    checked += length;
                    changed.notify_one();
                }
            }
            if (writer) {
                writer->flush();
                share.mender->close();
            }
        } catch (...) {
            share.failure = std::current_exception();
            share.failed_at = block;
            stop = true;
        }
        std::lock_guard lock(mutex);
        running--;
        changed.notify_one();
    };

    {
        std::unique_lock lock(mutex);
        try {
            for (Share &share : shares) {
                share.thread = std::thread(check, std::ref(share));
                running++;
            }
        } catch (...) {
            stop = true;
            lock.unlock();
            for (Share &share : shares)
                if (share.thread.joinable())
                    share.thread.join();
            throw;
        }
        while (running > 0) {
            changed.wait(lock);
            progress.update(checked_before + checked);
        }
    }
    const Share *failed = nullptr;
    for (Share &share : shares) {
        share.thread.join();
        if (share.failure && (!failed || share.failed_at < failed->failed_at))
            failed = &share;
        tally.written += share.tally.written;
        tally.mended += share.tally.mended;
    }
    if (failed)
        std::rethrow_exception(failed->failure);
}

}  // namespace varnel::tool
