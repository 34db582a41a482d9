// SPDX-License-Identifier: Apache-2.0
// The library's erase of a partition's first bytes, piece by piece: once
// called, one erase of the library's runs to its end, and a signal that
// came meanwhile could stop nothing before the whole partition was done.
// Between two pieces a signal stops it as it stops a write between two
// blocks, and the line says what the partition then holds.
#pragma once

#include <cstdint>
#include <string>

#include "devices/partition_table.h"
#include "output/progress.h"
#include "transfer/pieces.h"

namespace varnel::tool {

// The library's erase discards stretches of this length and more, and
// writes verified zeros over shorter ones.
constexpr uint64_t kShortestDiscard = 512 * 1024;

// What the library's erase did, stretch by stretch as it reports them: it
// discards the long ones and writes verified zeros over a shorter last one,
// so that a stretch's length tells which it was.
struct EraseTally {
    ProgressBar *bar;
    int64_t at = -1;
    uint64_t discarded = 0;
    uint64_t zero_filled = 0;

    // A blk_progress_fn; `cookie` is the tally.
    static void report(int64_t position, void *cookie);
};

// Erases the first `length` bytes of `pieces` (all of them, or whole I/O
// blocks from its start, every piece's blocks in turn), but its first
// `from` I/O blocks, which are the caller's, with the library's erase, in
// requests of 16 MiB: the stretches the library discards are at most that
// long, so that the requests ask the device for what one erase of the
// whole range would. While an Interruption lives, a signal stops it before
// the next request: Interrupted, with the words of `stopped` ("the erase
// stopped") and what the partition holds. Returns 0, or the errno of the
// erase or the close that failed; throws Failure where a piece cannot be
// opened.
int erase_in_pieces(const Pieces &pieces, uint64_t from, uint64_t length, EraseTally &tally,
                    const std::string &stopped);

// What an erase stopped part way leaves: "system has its first 16777216
// bytes discarded, of the 67108864 to erase, and the rest as it was", with
// `how` ("discarded", "zero-filled and verified") the erase's way; or
// "nothing was erased".
std::string erase_left(const std::string &name, uint64_t done, uint64_t length,
                       const std::string &how);

}  // namespace varnel::tool
