// SPDX-License-Identifier: Apache-2.0
#include "transfer/zero_check.h"

#include <optional>

#include "transfer/block_memory.h"

namespace varnel::tool {

void check_zeros(const Partition &partition, const ZeroRuns &erased, uint8_t *scratch,
                 const uint8_t *zeros, Tally &tally, TransferProgress &progress)
{
    PartitionHandle reader(partition, PartitionHandle::Mode::kRead);
    const Geometry &geometry = reader.geometry();
    // Opened at the first block to mend: on a device that keeps its
    // discards there is none.
    std::optional<PartitionHandle> mender;
    std::optional<BlockWriter> writer;
    ZeroPlan written{ZeroMethod::kWrite};
    uint64_t checked = 0;
    for (const ZeroRuns::Run &run : erased.runs) {
        for (uint64_t block = run.first; block < run.first + run.count; block++) {
            reader.read(block, scratch);
            const uint32_t length = geometry.length(block);
            if (!all_zero(scratch, length)) {
                if (!writer) {
                    mender.emplace(partition, PartitionHandle::Mode::kWrite);
                    writer.emplace(*mender, written, zeros, tally, nullptr);
                }
                writer->zeros(block, 1);
                tally.mended += length;
            }
            checked += length;
            progress.update(checked);
        }
    }
    if (writer) {
        writer->flush();
        mender->close();
    }
}

}  // namespace varnel::tool
