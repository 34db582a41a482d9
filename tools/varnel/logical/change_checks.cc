// SPDX-License-Identifier: Apache-2.0
#include "logical/change_checks.h"

#include <algorithm>
#include <stdexcept>

#include "failure.h"
#include "logical/writer.h"
#include "output/human_size.h"

namespace varnel::tool::logical {

std::string slot_metadata(uint32_t slot) { return "slot " + std::to_string(slot) + "'s metadata"; }

std::string sized(const std::string &name, uint64_t size)
{
    return quoted(name) + " of " + exact_size(size);
}

void check_slots(const Layout &layout, const std::vector<uint32_t> &slots)
{
    for (size_t i = 0; i < slots.size(); i++) {
        if (slots[i] >= layout.slots.size())
            throw Failure("there is no metadata slot " + std::to_string(slots[i]) + ": super has " +
                          std::to_string(layout.slots.size()));
        if (std::find(slots.begin(), slots.begin() + static_cast<ptrdiff_t>(i), slots[i]) !=
            slots.begin() + static_cast<ptrdiff_t>(i))
            throw std::logic_error("metadata slot " + std::to_string(slots[i]) + " given twice");
    }
}

bool is_chosen(const std::vector<uint32_t> &slots, uint32_t slot)
{
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

uint64_t sectors_for(uint64_t bytes, const Geometry &geometry, const std::string &what)
{
    const uint64_t block = geometry.logical_block_size;
    if (bytes > UINT64_MAX - (block - 1))
        throw Failure(what + ": larger than 64 bits can count once aligned to the logical block");
    return (bytes + block - 1) / block * block / kSectorSize;
}

void check_result(const Layout &layout, const std::vector<uint32_t> &slots,
                  const PhysicalPartition &physical)
{
    for (uint32_t slot : slots) {
        std::string problem = metadata_problem(layout.slots[slot], layout.geometry, physical);
        if (!problem.empty())
            throw std::logic_error(slot_metadata(slot) + " as changed: " + problem);
        // The writer refuses what does not fit metadata_max_size.
        encode_metadata(layout.slots[slot], layout.geometry);
    }
}

}  // namespace varnel::tool::logical
