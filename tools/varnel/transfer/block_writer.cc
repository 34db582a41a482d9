// SPDX-License-Identifier: Apache-2.0
#include "transfer/block_writer.h"

#include <fcntl.h>

#include <cerrno>

#include "failure.h"
#include "transfer/interruption.h"

namespace varnel::tool {
namespace {

// As the library's erase reports its stretches.
constexpr uint64_t kReportEvery = 16 << 20;

}  // namespace

// Takes runs in block order and holds zeros back, so that neighbouring stretches are made in one
// go. Data or kept blocks first flush what waits, which keeps the work on the partition in order;
// after the last run, flush() makes the zeros still waiting.
BlockWriter::BlockWriter(PartitionHandle &handle, ZeroPlan &plan, const uint8_t *zeros,
                         Tally &tally, ErasedStretches *erased)
    : handle_(handle), plan_(plan), zeros_(zeros), tally_(tally), erased_(erased),
      done_(handle.block())
{
}

void BlockWriter::on_progress(blk_progress_fn callback, void *cookie)
{
    callback_ = callback;
    cookie_ = cookie;
}

void BlockWriter::put(const BlockRun &run, const uint8_t *buffer)
{
    switch (run.kind) {
    case BlockRun::Kind::kData:
        data(run.first, buffer);
        break;
    case BlockRun::Kind::kZero:
        zeros(run.first, run.count);
        break;
    case BlockRun::Kind::kOpen:
        keep(run);
        break;
    }
}

void BlockWriter::data(uint64_t block, const uint8_t *bytes)
{
    flush();
    handle_.write(block, bytes);
    tally_.written += handle_.geometry().length(block);
    done_ = block + 1;
}

void BlockWriter::zeros(uint64_t first, uint64_t count)
{
    // Blocks 4 to 7 waiting and a run of 2 from block 8 become one stretch of 6 from block 4.
    if (waiting_count_ > 0 && waiting_first_ + waiting_count_ == first) {
        waiting_count_ += count;
        return;
    }
    flush();
    waiting_first_ = first;
    waiting_count_ = count;
}

void BlockWriter::keep(const BlockRun &run)
{
    flush();
    tally_.skipped += run.bytes(handle_.geometry());
    done_ = run.first + run.count;
}

void BlockWriter::flush()
{
    if (waiting_count_ == 0)
        return;
    make_zeros(waiting_first_, waiting_count_);
    done_ = waiting_first_ + waiting_count_;
    // Cleared only after the zeros are made: if make_zeros() throws, settled() still answers with
    // the start of the stretch.
    waiting_count_ = 0;
}

uint64_t BlockWriter::settled() const
{
    // Waiting zeros are not settled: with blocks 0 to 3 written and 4 to 9 waiting, this is the
    // offset of block 4.
    return handle_.geometry().offset(waiting_count_ > 0 ? waiting_first_ : done_);
}

void BlockWriter::make_zeros(uint64_t first, uint64_t count)
{
    const Geometry &geometry = handle_.geometry();
    const uint64_t length = geometry.bytes(first, count);
    bool made = false;
    if (plan_.method == ZeroMethod::kDiscard)
        made = handle_.erase(first, count);
    else if (plan_.method == ZeroMethod::kPunch)
        made = punch(first, count);
    if (made) {
        tally_.erased += length;
        if (erased_)
            erased_->erased(first, count);
        return;
    }
    // The plan is held by reference, so one refusal turns every later stretch to writing as well,
    // and this one is written in full below.
    if (plan_.method != ZeroMethod::kWrite) {
        plan_.method = ZeroMethod::kWrite;
        plan_.refused = true;
    }
    uint64_t reported = geometry.offset(first);
    for (uint64_t block = first; block < first + count; block++) {
        // A long stretch of zeros is many blocks: a signal stops it between
        // two, as it stops the writers between runs.
        Interruption::check();
        handle_.write(block, zeros_);
        uint64_t end = geometry.offset(block) + geometry.length(block);
        // With blocks of 1 MiB, a report comes after every 16th block and after the stretch's
        // last, however short the stretch.
        if (callback_ && (end - reported >= kReportEvery || block + 1 == first + count)) {
            callback_(static_cast<int64_t>(end), cookie_);
            reported = end;
        }
    }
    tally_.written += length;
}

bool BlockWriter::punch(uint64_t first, uint64_t count)
{
    const Geometry &geometry = handle_.geometry();
    handle_.skip_to(first);
    // A punched range reads back as zeros, and KEEP_SIZE leaves the file's length alone even where
    // the hole reaches its end.
    if (fallocate(plan_.image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(geometry.offset(first)),
                  static_cast<off_t>(geometry.bytes(first, count))) != 0) {
        // Returns before the handle is moved past the stretch, so that make_zeros() can write it
        // from `first`.
        if (errno == EOPNOTSUPP)
            return false;
        handle_.fail("cannot erase", first);
    }
    handle_.skip_to(first + count);
    return true;
}

}  // namespace varnel::tool
