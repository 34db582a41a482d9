// SPDX-License-Identifier: Apache-2.0
// The kernel's partition listing, /proc/partitions, read by the library's
// own rules: the library reports what it found by name only, so the
// kernel's name of each partition comes from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::tool {

// The library's table holds the first this many lines it takes.
constexpr size_t kMostPartitions = 32;

struct ListedPartition {
    std::string kernel_name;
    std::string name;
    uint64_t blocks;  // of 1 KiB
};

// Every line the library takes, in order, repeats included.
std::vector<ListedPartition> parse_listing(std::string_view text);

// The listing as the library reads it: one read of at most 4095 bytes. ""
// when it cannot be read.
std::string read_listing();

// Every line of the whole listing, read to its end, that the library's
// rules take: a phone lists more than the library's table holds, and
// further than its one read reaches.
std::vector<ListedPartition> parse_whole_listing(std::string_view text);
std::string read_whole_listing();

// Whether a listing of these lines is read whole by the library: no more
// than its table holds, within its one read.
bool library_reads_whole(size_t lines, size_t bytes);

}  // namespace varnel::tool
