// SPDX-License-Identifier: Apache-2.0
#include "transfer/zero_check.h"

#include <algorithm>

#include "base/errno_guard.h"
#include "transfer/interruption.h"

namespace varnel::tool {
namespace {

// Bytes read back at once: requests this large keep the device busy with
// few system calls, as the writers' discards of the same size do.
constexpr uint64_t kRequest = 16 << 20;

}  // namespace

// Reads back, on its own threads, stretches that writers have just made zeros, and writes zeros
// over blocks that hold anything else. A writer's erased() call queues a stretch through hear(); a
// reader in work() takes it, prove() checks it request by request, and mend() rewrites a block
// that is not zero. One mutex guards the queue, the counters and the failure kept, and one
// condition variable wakes readers and finish() alike. Once the last stretch is heard, finish() or
// settle() ends and joins the readers.
class ZeroCheck::Piece : public ErasedStretches {
public:
    Piece(ZeroCheck &check, const Partition &partition)
        : check_(check), partition_(partition), device_(partition)
    {
    }

    void erased(uint64_t first, uint64_t count) override { check_.hear(*this, first, count); }

    const Partition &partition() const { return partition_; }
    const DeviceRead &device() const { return device_; }
    const Geometry &geometry() const { return device_.geometry(); }
    // Block `block`'s first byte in the whole partition.
    uint64_t whole(uint64_t block) const
    {
        // Capped at the piece's size, so that a block index past the last one names the piece's
        // end and not a byte beyond it.
        return partition_.whole_offset + std::min(geometry().offset(block), geometry().size);
    }

private:
    ZeroCheck &check_;
    Partition partition_;
    DeviceRead device_;
};

ZeroCheck::ZeroCheck(const uint8_t *zeros, unsigned readers) : zeros_(zeros), readers_(readers)
{
    // Held until all readers are started: a new thread waits for it in work(), so none can lower
    // running_ before it is counted here.
    std::unique_lock lock(mutex_);
    try {
        for (Reader &reader : readers_) {
            reader.thread = std::thread([this, &reader] { work(reader); });
            running_++;
        }
    } catch (...) {
        // settle() takes the mutex itself. It must run here because no destructor follows a
        // constructor that throws, and destroying a thread still joinable would end the program.
        lock.unlock();
        settle(false);
        throw;
    }
}

ZeroCheck::~ZeroCheck()
{
    ErrnoGuard keep;
    settle(false);
}

ErasedStretches &ZeroCheck::piece(const Partition &partition)
{
    // The node is opened before the lock is taken, so readers are not held up. Stretches keep a
    // pointer to the Piece, which the unique_ptr keeps in place when the vector grows.
    auto piece = std::make_unique<Piece>(*this, partition);
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
    return *pieces_.back();
}

void ZeroCheck::hear(const Piece &piece, uint64_t first, uint64_t count)
{
    std::lock_guard lock(mutex_);
    waiting_.push_back({&piece, first, count});
    heard_ += piece.geometry().bytes(first, count);
    changed_.notify_one();
}

void ZeroCheck::work(Reader &reader)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // closing_ ends a reader only once the queue is empty; stopping_ ends it with stretches
        // still queued, which unproven() then takes into account.
        changed_.wait(lock, [&] { return stopping_ || closing_ || !waiting_.empty(); });
        // A signal stops the check between two requests, as it stops the
        // writers between two blocks.
        if (stopping_ || waiting_.empty() || Interruption::signal())
            break;
        const Stretch stretch = waiting_.front();
        waiting_.pop_front();
        // Set under the same lock as the pop, so that unproven() finds the stretch either waiting
        // or current, without a gap between.
        reader.current = stretch;
        lock.unlock();
        // prove() moves this by reference, so it still tells how far the stretch was proven when
        // an exception comes out.
        uint64_t at = stretch.first;
        bool whole = false;
        std::exception_ptr failed;
        try {
            whole = prove(reader, stretch, at);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        reader.current.reset();
        if (failed) {
            note_failure(failed, stretch.piece->whole(at));
            break;
        }
        if (!whole) {
            left_at_ = std::min(left_at_, stretch.piece->whole(at));
            break;
        }
        changed_.notify_all();
    }
    // The mender is closed without the lock, but before running_ drops: when finish() sees 0,
    // every close is done and its failure noted.
    lock.unlock();
    std::exception_ptr failed;
    try {
        close_mender(reader);
    } catch (...) {
        failed = std::current_exception();
    }
    lock.lock();
    // A failed close puts in doubt all that went through the handle, so the failure is placed at
    // the first block it mended, not where reading had got to.
    if (failed)
        note_failure(failed, reader.mended_piece->whole(reader.mended_first));
    running_--;
    changed_.notify_all();
}

bool ZeroCheck::prove(Reader &reader, const Stretch &stretch, uint64_t &at)
{
    const Piece &piece = *stretch.piece;
    const Geometry &geometry = piece.geometry();
    // I/O blocks of 4096 bytes make 4096 blocks a request; a block larger than 16 MiB still makes
    // one.
    const uint64_t each = std::max<uint64_t>(1, kRequest / geometry.io_block);
    const size_t room = DeviceRead::room(each * geometry.io_block);
    if (!reader.buffer || reader.buffer->size() < room)
        reader.buffer.emplace(room);
    const uint64_t end = stretch.first + stretch.count;
    while (at < end) {
        const uint64_t count = std::min(each, end - at);
        const uint8_t *bytes = piece.device().read(at, count, reader.buffer->get());
        for (uint64_t block = at; block < at + count; block++) {
            // What came back after a signal proves nothing: the write
            // stops, and says what was proven before it.
            if (Interruption::signal())
                return false;
            const uint64_t offset = geometry.offset(block) - geometry.offset(at);
            if (!all_zero(bytes + offset, geometry.length(block)))
                mend(reader, piece, block);
        }
        // Taken before `at` moves on. A request counts only as a whole: if a signal or a failure
        // comes in the middle of it, `at` stays on its first block.
        const uint64_t bytes_proven = geometry.bytes(at, count);
        at += count;
        std::lock_guard lock(mutex_);
        proven_ += bytes_proven;
        changed_.notify_all();
    }
    return true;
}

void ZeroCheck::mend(Reader &reader, const Piece &piece, uint64_t block)
{
    // With the mender at block 11, block 40 of the same piece goes through the same handle, while
    // block 5 needs a new one.
    if (!reader.mender || reader.mended_piece != &piece || block < reader.mender->block()) {
        close_mender(reader);
        reader.mender =
            std::make_unique<PartitionHandle>(piece.partition(), PartitionHandle::Mode::kWrite);
        reader.mended_piece = &piece;
        reader.mended_first = block;
    }
    // Written and read back, as every block the write writes.
    reader.mender->write(block, zeros_);
    const uint32_t length = piece.geometry().length(block);
    reader.tally.written += length;
    reader.tally.mended += length;
}

void ZeroCheck::close_mender(Reader &reader)
{
    if (!reader.mender)
        return;
    // Taken out of the reader first: if close() throws, the reader holds no mender, and the call
    // at the end of work() does not close it again.
    std::unique_ptr<PartitionHandle> mender = std::move(reader.mender);
    mender->close();
}

void ZeroCheck::note_failure(std::exception_ptr failure, uint64_t at)
{
    stopping_ = true;
    changed_.notify_all();
    // Any failure stops the readers, but only the lowest is kept: one at 4 MiB replaces one at 8
    // MiB, and not the other way round.
    if (at >= failed_at_)
        return;
    failed_at_ = at;
    failure_ = failure;
    try {
        std::rethrow_exception(failure);
    } catch (const Failure &line) {
        failure_line_ = line;
    } catch (...) {
        // With a failure of another type failure() returns null, though failed() is true and
        // rethrow_failure() throws it.
        failure_line_.reset();
    }
    failed_ = true;
}

void ZeroCheck::finish(const std::function<void(uint64_t)> &progress)
{
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        changed_.notify_all();
        while (running_ > 0) {
            const uint64_t bytes = proven_;
            // `progress` runs without the lock, so a slow one does not hold up the readers.
            lock.unlock();
            if (progress)
                progress(bytes);
            lock.lock();
            // The last reader may have ended while the lock was free; waiting without this look
            // would miss its notification and never wake.
            if (running_ > 0)
                changed_.wait(lock);
        }
    }
    join();
    if (progress)
        progress(proven());
    rethrow_failure();
    // A failure goes before a signal, and a signal that came after everything was proven is not
    // raised here.
    if (unproven() != UINT64_MAX)
        Interruption::check();
}

void ZeroCheck::settle(bool drain)
{
    {
        std::lock_guard lock(mutex_);
        if (drain)
            closing_ = true;
        else
            stopping_ = true;
        changed_.notify_all();
    }
    join();
}

void ZeroCheck::join()
{
    for (Reader &reader : readers_)
        if (reader.thread.joinable())
            reader.thread.join();
}

void ZeroCheck::rethrow_failure() const
{
    std::lock_guard lock(mutex_);
    if (failure_)
        std::rethrow_exception(failure_);
}

const Failure *ZeroCheck::failure() const
{
    std::lock_guard lock(mutex_);
    // The pointer is used after the lock is gone, so it holds still only once no reader can note
    // another failure.
    return failure_line_ ? &*failure_line_ : nullptr;
}

uint64_t ZeroCheck::failed_at() const
{
    std::lock_guard lock(mutex_);
    return failed_at_;
}

uint64_t ZeroCheck::unproven() const
{
    std::lock_guard lock(mutex_);
    uint64_t lowest = std::min(left_at_, failed_at_);
    for (const Stretch &stretch : waiting_)
        lowest = std::min(lowest, stretch.piece->whole(stretch.first));
    // A stretch in hand counts from its first block, even where some of its requests are already
    // proven. With one read from 16 MiB, another waiting at 48 MiB and no failure or signal, the
    // answer is 16 MiB.
    for (const Reader &reader : readers_)
        if (reader.current)
            lowest = std::min(lowest, reader.current->piece->whole(reader.current->first));
    return lowest;
}

uint64_t ZeroCheck::heard() const
{
    std::lock_guard lock(mutex_);
    return heard_;
}

uint64_t ZeroCheck::proven() const
{
    std::lock_guard lock(mutex_);
    return proven_;
}

Tally ZeroCheck::tally() const
{
    std::lock_guard lock(mutex_);
    Tally sum;
    for (const Reader &reader : readers_) {
        sum.written += reader.tally.written;
        sum.mended += reader.tally.mended;
    }
    return sum;
}

}  // namespace varnel::tool
