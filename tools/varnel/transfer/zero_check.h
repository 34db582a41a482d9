// SPDX-License-Identifier: Apache-2.0
// The proof of the zeros a write makes without writing them. A device need
// not return zeros after a discard, and does not say whether it will
// (BLKDISCARDZEROES and discard_zeroes_data have told 0 since Linux 4.12;
// a discard that succeeds says nothing of what a read returns): each
// stretch is read back from the device as soon as its discard returns or
// its hole is punched, by readers working beside the writers, and zeros are
// written, verified, over every block that holds anything else. The end of
// a write then waits only for what is still unread.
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
#include "transfer/block_memory.h"
#include "transfer/block_writer.h"
#include "transfer/device_read.h"
#include "transfer/partition_handle.h"

namespace varnel::tool {

class ZeroCheck {
public:
    // `readers` threads, which mend with `zeros` (an I/O block of zeros as
    // large as any piece's). Throws when a thread cannot be had.
    ZeroCheck(const uint8_t *zeros, unsigned readers);
    // Stops the readers once each has read the request it is in, and
    // waits for them; never throws.
    ~ZeroCheck();
    ZeroCheck(const ZeroCheck &) = delete;
    ZeroCheck &operator=(const ZeroCheck &) = delete;

    // What hears the stretches made zeros on `partition`, a piece of the
    // partition written (named as the whole, with its offset in it), from
    // any thread; it lives as long as the check. Opens the piece's node:
    // throws Failure where it cannot be opened.
    ErasedStretches &piece(const Partition &partition);

    // Waits until every stretch heard is read back, and mended where it
    // must be, telling `progress` the bytes proven as they grow; the
    // readers then end. Throws the failure lowest on the partition, or
    // Interrupted where a signal stopped the readers first.
    void finish(const std::function<void(uint64_t)> &progress);
    // After the write failed: the readers end once every stretch heard is
    // read back (`drain`: what the partition holds is then said as fully
    // as it can be), or once each has read the request it is in; waits for
    // them. Never throws.
    void settle(bool drain);

    // Whether a reader failed: one atomic load, cheap enough for every
    // block.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Throws the failure lowest on the partition, once one was found.
    void rethrow_failure() const;
    // Once settled: the failure lowest on the partition, or null, and the
    // byte of the whole partition where it was found.
    const Failure *failure() const;
    uint64_t failed_at() const;
    // The lowest byte of the whole partition, of the stretches heard, that
    // is not proven to be zeros: not yet read back, or where a reader
    // failed or a signal stopped it; UINT64_MAX where every one is proven.
    uint64_t unproven() const;
    // The bytes of the stretches heard, and of those proven.
    uint64_t heard() const;
    uint64_t proven() const;
    // What the readers wrote: the zeros of the blocks they mended.
    Tally tally() const;

private:
    class Piece;
    struct Stretch {
        const Piece *piece;
        uint64_t first;
        uint64_t count;
    };
    struct Reader {
        std::thread thread;
        std::optional<BlockMemory> buffer;
        // The stretch being read back, unproven until it is done.
        std::optional<Stretch> current;
        // Opened at the first block to mend, and again wherever a block to
        // mend lies behind it or on another piece: a handle only moves
        // forward. On a device that keeps its discards there is none.
        std::unique_ptr<PartitionHandle> mender;
        const Piece *mended_piece = nullptr;
        uint64_t mended_first = 0;
        Tally tally;
    };

    void hear(const Piece &piece, uint64_t first, uint64_t count);
    void work(Reader &reader);
    // Reads `stretch` back, request by request, mending; `at` follows the
    // first block not yet proven. Returns false where a signal stopped it.
    // Throws Failure.
    bool prove(Reader &reader, const Stretch &stretch, uint64_t &at);
    void mend(Reader &reader, const Piece &piece, uint64_t block);
    // Closes the reader's mender; throws Failure where the close fails.
    void close_mender(Reader &reader);
    // Under the lock: keeps `failure` where it lies lowest so far.
    void note_failure(std::exception_ptr failure, uint64_t at);
    void join();

    const uint8_t *zeros_;
    std::vector<std::unique_ptr<Piece>> pieces_;
    std::vector<Reader> readers_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Stretch> waiting_;
    unsigned running_ = 0;
    // No stretch will be heard after these: the readers end once none
    // waits.
    bool closing_ = false;
    // The readers take no more stretches.
    bool stopping_ = false;
    uint64_t heard_ = 0;
    uint64_t proven_ = 0;
    // The lowest byte, of the whole, where a signal stopped a reader.
    uint64_t left_at_ = UINT64_MAX;
    uint64_t failed_at_ = UINT64_MAX;
    std::exception_ptr failure_;
    std::optional<Failure> failure_line_;
    std::atomic<bool> failed_ = false;
};

}  // namespace varnel::tool
