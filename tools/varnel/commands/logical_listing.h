// SPDX-License-Identifier: Apache-2.0
// The logical partitions in `varnel partitions`, after the physical ones:
// each one's name, where it lies (logical in super), its group, size,
// number of extents and attributes; in JSON each extent too.
#pragma once

#include <nlohmann/json.hpp>

#include "devices/image_mode.h"

namespace varnel::tool {

// One object for each logical partition, to follow the physical ones.
nlohmann::ordered_json logical_partitions_json(const ImageMode::LogicalPartitions &logical);

// Their table on standard output, after a blank line; nothing where there
// are none.
void print_logical_partitions(const ImageMode::LogicalPartitions &logical);

// On standard error: the copies read in place of others, the names
// commands cannot use, and why the logical partitions are not listed
// where they are not. Returns the status the listing exits with: 0, or
// the reader's where super's metadata could not be read.
int tell_logical_partitions(const ImageMode::LogicalPartitions &logical);

}  // namespace varnel::tool
