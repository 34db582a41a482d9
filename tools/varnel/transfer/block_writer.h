// SPDX-License-Identifier: Apache-2.0
// Blocks put on a partition through one write handle, as the image cut
// into blocks says: data written, zeros made as the device best makes
// them, what the image leaves open stepped over. One writer per handle;
// writers of one partition, each on a region of its own, can share the
// zero plan's choice and sum their tallies.
#pragma once

#include <cstdint>

#include "transfer/block_cutter.h"
#include "transfer/partition_handle.h"
#include "varnel.h"

namespace varnel::tool {

enum class ZeroMethod {
    kDiscard,  // by the library's erase
    kPunch,    // holes punched in an image file, which then reads as zeros
    kWrite,    // zeros written, verified
};

// How a partition's zero stretches are made.
struct ZeroPlan {
    ZeroMethod method;
    int image_fd = -1;  // kPunch: the image file's descriptor
    // A discard or a punch was refused: from then on zeros are written.
    bool refused = false;
};

// What the writing did, in bytes.
struct Tally {
    uint64_t written = 0;  // written and verified, zeros among them
    uint64_t erased = 0;   // made zeros by discard or as holes, not written
    uint64_t mended = 0;   // erased, then read back otherwise and written
    uint64_t skipped = 0;  // left open by the image: left as they were
};

// Hears each stretch made zeros without writing, in blocks, as soon as it
// is made: the device need not return zeros after a discard, and the
// stretch is to be read back. From the thread that made it.
class ErasedStretches {
public:
    virtual void erased(uint64_t first, uint64_t count) = 0;

protected:
    ~ErasedStretches() = default;
};

class BlockWriter {
public:
    // `zeros`: an I/O block of zeros, to write where zeros cannot be made
    // otherwise. `erased` hears each stretch made zeros without writing,
    // and may be null where the plan writes them.
    BlockWriter(PartitionHandle &handle, ZeroPlan &plan, const uint8_t *zeros, Tally &tally,
                ErasedStretches *erased);
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    // Runs come in order of their blocks, as the cutter gives them; each
    // begins at or after where the last ended.
    void put(const BlockRun &run, const uint8_t *buffer);
    void data(uint64_t block, const uint8_t *bytes);
    void zeros(uint64_t first, uint64_t count);
    // Steps over a run the image leaves open, counting its bytes as
    // skipped.
    void keep(const BlockRun &run);
    // Makes the zeros that wait to join the next run. Zeros written block
    // by block stop between two blocks once an Interruption has heard a
    // signal (Interrupted).
    void flush();
    // The end, in bytes, of what is on the partition as the runs say.
    uint64_t settled() const;
    // Hears the position every 16 MiB while zeros are written.
    void on_progress(blk_progress_fn callback, void *cookie);

private:
    void make_zeros(uint64_t first, uint64_t count);
    bool punch(uint64_t first, uint64_t count);

    PartitionHandle &handle_;
    ZeroPlan &plan_;
    const uint8_t *zeros_;
    Tally &tally_;
    ErasedStretches *erased_;
    blk_progress_fn callback_ = nullptr;
    void *cookie_ = nullptr;
    // The end of the runs made, in blocks, and the zeros waiting.
    uint64_t done_ = 0;
    uint64_t waiting_first_ = 0;
    uint64_t waiting_count_ = 0;
};

}  // namespace varnel::tool
