// SPDX-License-Identifier: Apache-2.0
#include "transfer/parallel_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/errno_guard.h"
#include "transfer/interruption.h"
#include "transfer/page_cache.h"

namespace varnel::tool {
namespace {

// Runs of zeros are shared out in pieces of this many bytes at most, the
// library's largest discard: a long stretch is then erased, or written
// where the device refuses discards, by every writer at once.
constexpr uint64_t kZeroPiece = 16 << 20;
// Runs given to one writer and not yet done: enough to keep it busy while
// the cutter waits for the source.
constexpr size_t kQueued = 4;

// Each room begins on a page of its own, as one block of memory does.
size_t page_multiple(size_t bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192, while 4096 stay
    // 4096.
    return (bytes + page - 1) / page * page;
}

}  // namespace

ParallelWriter::ParallelWriter(const Partition &partition, const ZeroPlan &plan,
                               const uint8_t *zeros, unsigned workers, unsigned rooms,
                               uint64_t first_block, ErasedStretches &erased)
    : partition_(partition), geometry_{partition.size, partition.io_block}, zeros_(zeros),
      erased_(erased), stride_(page_multiple(partition.io_block)), rooms_(stride_ * rooms),
      workers_(workers), reached_(first_block)
{
    for (unsigned i = 0; i < rooms; i++)
        free_rooms_.push_back(rooms_.get() + stride_ * i);
    // Every handle is opened before the first thread starts, so an open that throws leaves no
    // thread running.
    for (Worker &worker : workers_) {
        worker.handle = std::make_unique<PartitionHandle>(partition, PartitionHandle::Mode::kWrite);
        worker.plan = plan;
    }
    // The destructor does not run for an object whose constructor throws, and destroying a thread
    // that is still joinable ends the process. The threads already started are therefore stopped
    // and joined here.
    try {
        for (Worker &worker : workers_)
            worker.thread = std::thread([this, &worker] { work(worker); });
    } catch (...) {
        halt();
        throw;
    }
}

ParallelWriter::~ParallelWriter()
{
    ErrnoGuard keep;
    halt();
}

void ParallelWriter::work(Worker &worker)
{
    std::optional<BlockWriter> writer;
    writer.emplace(*worker.handle, worker.plan, zeros_, worker.tally, &erased_);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !worker.tasks.empty() || closed_; });
        // Runs already queued are still written after closed_ is set; only an empty queue or
        // limit_ ends the thread. With limit_ at 40, a writer whose front run begins at 36 writes
        // it, then leaves one beginning at 44 in its queue.
        if (worker.tasks.empty() || worker.tasks.front().first >= limit_)
            return;
        const Task task = worker.tasks.front();
        if (refused_ && !worker.plan.refused && worker.plan.method != ZeroMethod::kWrite) {
            worker.plan.method = ZeroMethod::kWrite;
            worker.plan.refused = true;
        }
        lock.unlock();
        // Nothing may leave the thread: what fails is told to the thread
        // that hands out the runs, which says it.
        std::exception_ptr failed;
        std::optional<Failure> line;
        bool interrupted = false;
        try {
            Interruption::check();
            run_task(*writer, task);
        } catch (const Interrupted &stopped) {
            // Interrupted derives from Failure, so its handler has to come first. Otherwise
            // interrupted would stay false, and the device would be read to check a run that was
            // never begun.
            failed = std::current_exception();
            line = stopped;
            interrupted = true;
        } catch (const Failure &failure) {
            failed = std::current_exception();
            line = failure;
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed && !interrupted && written_all_the_same(worker, task)) {
            failed = nullptr;
            // The writer was built on the handle that written_all_the_same() has just replaced, so
            // it is built anew before the next run.
            writer.emplace(*worker.handle, worker.plan, zeros_, worker.tally, &erased_);
        }
        lock.lock();
        if (failed) {
            // Writers can fail in any order, and the lowest block wins: after a failure at 40, one
            // at 36 replaces it and one at 44 is ignored.
            if (task.first < failed_at_) {
                failed_at_ = task.first;
                failure_ = failed;
                failure_line_ = line;
            }
            limit_ = std::min(limit_, task.first);
            changed_.notify_all();
            return;
        }
        refused_ = refused_ || worker.plan.refused;
        if (task.bytes)
            free_rooms_.push_back(task.bytes);
        // Popped only once the run is done, since settled_block() takes whatever stands at the
        // front as unfinished. The run being written therefore also counts towards kQueued.
        worker.tasks.pop_front();
        changed_.notify_all();
    }
}

bool ParallelWriter::written_all_the_same(Worker &worker, const Task &task)
{
    // The kernel tells a write error of the device to every handle that
    // syncs after it, not only to the one whose block failed: a writer can
    // fail for another's block. Its own is then on the partition, as a
    // read from the device shows, and a handle opened afresh, which hears
    // only of errors to come, goes on. A block the device does not hold
    // as the run has it is the write's failure.
    try {
        PageCache cache(partition_);
        PartitionHandle reader(partition_, PartitionHandle::Mode::kRead);
        BlockMemory scratch(geometry_.io_block);
        if (!cache.usable() || !holds(cache, reader, task, scratch.get()))
            return false;
        // The fresh handle begins at block 0 and steps forward to the next run on its first
        // transfer, so nothing already written is touched again.
        worker.handle =
            std::make_unique<PartitionHandle>(partition_, PartitionHandle::Mode::kWrite);
    } catch (...) {
        // An error while checking counts as a no: the caller then reports the write's own failure,
        // not this one.
        return false;
    }
    worker.tally.written += geometry_.bytes(task.first, task.count);
    return true;
}

void ParallelWriter::run_task(BlockWriter &writer, const Task &task)
{
    if (task.kind == BlockRun::Kind::kData) {
        writer.data(task.first, task.bytes);
        return;
    }
    writer.zeros(task.first, task.count);
    // Flushed before the caller pops the run, because a popped run counts as settled.
    writer.flush();
}

uint8_t *ParallelWriter::room()
{
    std::unique_lock lock(mutex_);
    // A failed run keeps its room, so the pool might never fill again; waking on failure_ as well
    // keeps the cutter from waiting forever.
    changed_.wait(lock, [&] { return !free_rooms_.empty() || failure_; });
    rethrow_failure();
    uint8_t *bytes = free_rooms_.back();
    free_rooms_.pop_back();
    return bytes;
}

void ParallelWriter::give_back(uint8_t *room)
{
    std::lock_guard lock(mutex_);
    // Null is let through because put() passes on whatever room came with a run of no bytes.
    // Nobody is notified: the thread that waits in room() is the one that hands out the runs and
    // calls this.
    if (room)
        free_rooms_.push_back(room);
}

void ParallelWriter::put(const BlockRun &run, uint8_t *room)
{
    // Done before the lock below is taken: give_back() and zeros() lock mutex_ themselves, and one
    // thread cannot lock a std::mutex twice.
    if (run.kind != BlockRun::Kind::kData)
        give_back(room);
    if (run.kind == BlockRun::Kind::kZero) {
        zeros(run.first, run.count);
        return;
    }
    std::unique_lock lock(mutex_);
    rethrow_failure();
    hand_on_zeros(lock);
    if (run.kind == BlockRun::Kind::kOpen) {
        // No writer hears of an open run. It is tallied here, and reached_ moves past it so that
        // the settled point can pass it too.
        skipped_.skipped += run.bytes(geometry_);
        reached_ = run.first + run.count;
        return;
    }
    // The count is 1 because a room holds a single I/O block.
    hand_on(lock, {BlockRun::Kind::kData, run.first, 1, room});
}

void ParallelWriter::zeros(uint64_t first, uint64_t count)
{
    std::unique_lock lock(mutex_);
    rethrow_failure();
    // Adjoining runs grow into one: zeros at 10 for 5 blocks, then at 15 for 3, wait as 10 for 8.
    // A run at 20 would first send those on. A count of 0 means that none wait.
    if (waiting_count_ > 0 && waiting_first_ + waiting_count_ == first) {
        waiting_count_ += count;
        return;
    }
    hand_on_zeros(lock);
    waiting_first_ = first;
    waiting_count_ = count;
}

void ParallelWriter::hand_on_zeros(std::unique_lock<std::mutex> &lock)
{
    // The piece in blocks, at least one even where an I/O block is larger than kZeroPiece. With
    // 4096-byte blocks it is 4096 blocks, so 10000 waiting blocks go out as 4096, 4096 and 1808.
    const uint64_t piece = std::max<uint64_t>(1, kZeroPiece / geometry_.io_block);
    while (waiting_count_ > 0) {
        const uint64_t count = std::min(waiting_count_, piece);
        const uint64_t first = waiting_first_;
        waiting_first_ += count;
        waiting_count_ -= count;
        hand_on(lock, {BlockRun::Kind::kZero, first, count, nullptr});
    }
}

void ParallelWriter::hand_on(std::unique_lock<std::mutex> &lock, const Task &task)
{
    // Strict rotation: the run waits for this writer even while another has room. As the runs come
    // in block order, each queue is in ascending order, which its forward-only handle needs.
    Worker &worker = workers_[turn_++ % workers_.size()];
    changed_.wait(lock, [&] { return worker.tasks.size() < kQueued || failure_; });
    if (failure_) {
        // The run was never queued, so no writer will return its room; it goes back to the pool
        // before the throw.
        if (task.bytes)
            free_rooms_.push_back(task.bytes);
        rethrow_failure();
    }
    worker.tasks.push_back(task);
    reached_ = task.first + task.count;
    changed_.notify_all();
}

void ParallelWriter::rethrow_failure() const
{
    if (failure_)
        std::rethrow_exception(failure_);
}

void ParallelWriter::finish(const std::function<void(uint64_t)> &progress)
{
    {
        std::unique_lock lock(mutex_);
        hand_on_zeros(lock);
        closed_ = true;
        changed_.notify_all();
        auto done = [&] {
            return failure_ ||
                   std::all_of(workers_.begin(), workers_.end(),
                               [](const Worker &worker) { return worker.tasks.empty(); });
        };
        while (!done()) {
            if (progress) {
                uint64_t bytes = settled_bytes();
                // Progress is told without the lock, so that the writers can go on meanwhile and
                // the callback may call settled(), which locks mutex_ itself.
                lock.unlock();
                progress(bytes);
                lock.lock();
            }
            // Asked again because the last run may have finished while the lock was released. Its
            // notification would then have been missed, and the wait might never end.
            if (!done())
                changed_.wait(lock);
        }
        rethrow_failure();
    }
    // The threads use the handles, so they are joined before any handle is closed.
    join();
    for (Worker &worker : workers_)
        worker.handle->close();
}

void ParallelWriter::halt()
{
    {
        std::lock_guard lock(mutex_);
        // Queued runs all begin before this point, so unless a writer has failed lower down, they
        // are still written before join() returns. Only zeros still waiting to be handed on are
        // dropped.
        limit_ = std::min(limit_, waiting_count_ > 0 ? waiting_first_ : reached_);
        closed_ = true;
        changed_.notify_all();
    }
    join();
}

bool ParallelWriter::holds(const PageCache &cache, PartitionHandle &reader, const Task &task,
                           uint8_t *scratch) const
{
    for (uint64_t block = task.first; block < task.first + task.count; block++) {
        cache.forget(block, 1);
        reader.read(block, scratch);
        const uint32_t length = geometry_.length(block);
        // A task without bytes is a run of zeros. Only the block's own length is compared, since a
        // short last block leaves the rest of scratch without meaning.
        if (task.bytes ? std::memcmp(scratch, task.bytes, length) != 0 : !all_zero(scratch, length))
            return false;
    }
    return true;
}

void ParallelWriter::join()
{
    for (Worker &worker : workers_)
        if (worker.thread.joinable())
            worker.thread.join();
}

// The caller holds mutex_. Queues are in ascending order, so each front is its writer's lowest
// unfinished run: with fronts at 12, 9 and 14 and reached_ at 17, the answer is 9.
uint64_t ParallelWriter::settled_block() const
{
    uint64_t lowest = waiting_count_ > 0 ? waiting_first_ : reached_;
    for (const Worker &worker : workers_)
        if (!worker.tasks.empty())
            lowest = std::min(lowest, worker.tasks.front().first);
    return lowest;
}

uint64_t ParallelWriter::settled_bytes() const
{
    // Past a short last block, the partition's end.
    return std::min(geometry_.offset(settled_block()), geometry_.size);
}

uint64_t ParallelWriter::settled() const
{
    std::lock_guard lock(mutex_);
    return settled_bytes();
}

const Failure *ParallelWriter::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_line_ ? &*failure_line_ : nullptr;
}

Tally ParallelWriter::tally() const
{
    std::lock_guard lock(mutex_);
    // Begins with the open runs, which are in no writer's tally.
    Tally sum = skipped_;
    for (const Worker &worker : workers_) {
        sum.written += worker.tally.written;
        sum.erased += worker.tally.erased;
        sum.mended += worker.tally.mended;
        sum.skipped += worker.tally.skipped;
    }
    return sum;
}

bool ParallelWriter::refused() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

}  // namespace varnel::tool
