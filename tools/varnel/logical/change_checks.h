// SPDX-License-Identifier: Apache-2.0
// What every change of the metadata (operations.h) checks and says alike:
// the slots it is given, a size in sectors, the result sound and within
// metadata_max_size, and how its messages name a slot and a size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logical/operations.h"

namespace varnel::tool::logical {

// "slot 1's metadata".
std::string slot_metadata(uint32_t slot);
// "\"system_a\" of 8.0 KiB (8192 bytes)".
std::string sized(const std::string &name, uint64_t size);

// Each of `slots` one of the layout's (Failure), none given twice.
void check_slots(const Layout &layout, const std::vector<uint32_t> &slots);
bool is_chosen(const std::vector<uint32_t> &slots, uint32_t slot);

// `bytes` in sectors, aligned up to the logical block. Throws Failure,
// after `what`, where that does not fit 64 bits.
uint64_t sectors_for(uint64_t bytes, const Geometry &geometry, const std::string &what);

// The changed slots as the rules and the writer take them: a rule broken
// is a fault of the change (std::logic_error), metadata too large for
// metadata_max_size a Failure.
void check_result(const Layout &layout, const std::vector<uint32_t> &slots,
                  const PhysicalPartition &physical);

}  // namespace varnel::tool::logical
