// SPDX-License-Identifier: Apache-2.0
// Blocks put on a partition by several writers at once. The library writes
// one verified block at a time per handle (a synchronous write, then a read
// back from the device), and a device kept busy with several such blocks at
// once gets through them faster than through one after another: each
// writer has a write handle and a thread of its own, and takes the runs its
// turn gives it, in order, so that its handle only moves forward. The
// runs come from one thread, which cuts the image (a stream, read once, in
// order) into a fixed pool of blocks: the memory is the same whatever the
// image's size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "devices/partition_table.h"
#include "failure.h"
#include "transfer/block_cutter.h"
#include "transfer/block_memory.h"
#include "transfer/block_writer.h"
#include "transfer/page_cache.h"
#include "transfer/partition_handle.h"

namespace varnel::tool {

class ParallelWriter {
public:
    // `workers` writers, each with its own write handle on `partition`,
    // making zeros as `plan` says (with `zeros`, an I/O block of zeros,
    // where they are written), for the blocks from `first_block` on; `rooms`
    // blocks of memory for the runs on their way. `erased` hears each
    // stretch made zeros without writing as soon as it is made, from the
    // writer's thread. Throws Failure when a handle cannot be opened.
    ParallelWriter(const Partition &partition, const ZeroPlan &plan, const uint8_t *zeros,
                   unsigned workers, unsigned rooms, uint64_t first_block, ErasedStretches &erased);
    // Lets every writer finish the block it is on, hands out nothing more
    // and waits for them; never throws.
    ~ParallelWriter();
    ParallelWriter(const ParallelWriter &) = delete;
    ParallelWriter &operator=(const ParallelWriter &) = delete;

    // An I/O block's room for the next run's bytes, once one is free. Each
    // is given back by put(). Throws a writer's failure.
    uint8_t *room();
    // A room from room() that no run came to fill.
    void give_back(uint8_t *room);
    // Hands on a run, in order of the blocks as the cutter gives them,
    // each at or after where the last ended, with its bytes in `room` (from
    // room(), or null for a run of no bytes) for kData. Zeros wait to join
    // the next run. Throws a writer's failure.
    void put(const BlockRun &run, uint8_t *room);
    // Zeros over [first, first + count), as a kZero run.
    void zeros(uint64_t first, uint64_t count);
    // Waits until every run handed on is on the partition, telling
    // `progress` the bytes settled (see settled()) as they grow, and closes
    // the handles. Throws a writer's failure, or the close's.
    void finish(const std::function<void(uint64_t)> &progress);
    // After a failure: the writers finish the runs before the point the
    // runs had reached, take no other, and are waited for. Never throws.
    void halt();

    // The end in bytes of what is on the partition as the runs say, from
    // the first block on: the start of the lowest run not yet finished.
    uint64_t settled() const;
    // The failure of the writer whose run came first, once one has failed,
    // or null. A writer fails where the device does not hold its block
    // (see written_all_the_same()), and stops; the others finish what lies
    // before it. Once an Interruption has heard a signal, each writer
    // stops before its next run as if it failed there (Interrupted), with
    // no run left half-done.
    const Failure *failure() const;

    // Once finished or halted: what the writers did (and what the runs
    // left open), and whether a discard or a punch was refused.
    Tally tally() const;
    bool refused() const;

private:
    struct Task {
        BlockRun::Kind kind;  // kData or kZero
        uint64_t first;
        uint64_t count;
        uint8_t *bytes;  // kData: the room
    };
    struct Worker {
        std::unique_ptr<PartitionHandle> handle;
        ZeroPlan plan;
        Tally tally;
        // The runs given, in order; the first is being written until it is
        // done, and stays where it failed.
        std::deque<Task> tasks;
        std::thread thread;
    };

    void work(Worker &worker);
    static void run_task(BlockWriter &writer, const Task &task);
    // Gives `task` to the writer whose turn it is, once that has room for it.
    void hand_on(std::unique_lock<std::mutex> &lock, const Task &task);
    // The zeros waiting to join the next run, handed on.
    void hand_on_zeros(std::unique_lock<std::mutex> &lock);
    // Throws the failure of a writer, when one has failed.
    void rethrow_failure() const;
    uint64_t settled_block() const;
    uint64_t settled_bytes() const;
    void join();
    // After `task` failed: whether its blocks are on the partition all the
    // same, and the writer has a new handle to go on with.
    bool written_all_the_same(Worker &worker, const Task &task);
    // Whether the partition holds `task`'s bytes, read from the device.
    bool holds(const PageCache &cache, PartitionHandle &reader, const Task &task,
               uint8_t *scratch) const;

    const Partition &partition_;
    Geometry geometry_;
    const uint8_t *zeros_;
    ErasedStretches &erased_;
    size_t stride_;
    BlockMemory rooms_;
    std::vector<uint8_t *> free_rooms_;
    std::vector<Worker> workers_;
    size_t turn_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Where the runs handed on end, in blocks, and the zeros waiting to
    // join the next.
    uint64_t reached_;
    uint64_t waiting_first_ = 0;
    uint64_t waiting_count_ = 0;
    // No run will be handed on after these.
    bool closed_ = false;
    // Runs that begin at or after this block are not written: the lowest
    // block a writer failed at, or where the runs had reached at a halt.
    uint64_t limit_ = UINT64_MAX;
    uint64_t failed_at_ = UINT64_MAX;
    std::exception_ptr failure_;
    std::optional<Failure> failure_line_;
    // A writer found discards (or punches) refused: the others write their
    // zeros without trying.
    bool refused_ = false;
    Tally skipped_;
};

}  // namespace varnel::tool
