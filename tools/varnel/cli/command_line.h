// SPDX-License-Identifier: Apache-2.0
// Reading the command line.
#pragma once

#include "cli/invocation.h"
#include "devices/listing.h"

namespace varnel::tool {

// The library's table holds no more partitions.
constexpr size_t kMostImages = kMostPartitions;
// The library reads a partition's name from the listing up to this many
// bytes.
constexpr size_t kLongestPartitionName = 63;

// Options may stand before or after the command's words, in the forms
// "--name VALUE" and "--name=VALUE"; "--" ends them (mount takes a program
// to run after it). Throws UsageError.
Invocation parse_arguments(int argc, char **argv);

}  // namespace varnel::tool
