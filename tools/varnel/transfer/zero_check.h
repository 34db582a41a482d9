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

// Reads back each run of `erased` on `partition` into `scratch` (an I/O
// block's room), mending blocks that are not all zeros with `zeros`; adds
// what it mended to `tally` (as mended, and as written). Throws Failure.
void check_zeros(const Partition &partition, const ZeroRuns &erased, uint8_t *scratch,
                 const uint8_t *zeros, Tally &tally, TransferProgress &progress);

}  // namespace varnel::tool
