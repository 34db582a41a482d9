// SPDX-License-Identifier: Apache-2.0
// The check after zeros were made without writing them: a device need not
// return zeros after a discard, so what it returns is read back, and
// zeros are written, verified, wherever it is anything else.
#pragma once

#include <cstdint>

#include "devices/partition_table.h"
#include "output/progress.h"
#include "transfer/block_writer.h"

namespace varnel::tool {

// Reads back each run of `erased` on `partition`, mending blocks that are
// not all zeros with `zeros` (an I/O block of them); adds what it mended to
// `tally` (as mended, and as written), and tells `progress` the bytes
// checked, after the `checked_before` of the pieces of the same partition
// checked before it. `readers` threads share the runs out, each a stretch of its
// own, read in order through a handle of its own. Throws Failure: the one
// of the reader whose failure came first on the partition, or Interrupted
// between two blocks once an Interruption has heard a signal.
void check_zeros(const Partition &partition, const ZeroRuns &erased, const uint8_t *zeros,
                 Tally &tally, TransferProgress &progress, uint64_t checked_before,
                 unsigned readers);

}  // namespace varnel::tool
