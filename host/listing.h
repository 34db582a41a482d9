// SPDX-License-Identifier: Apache-2.0
// Writing the kernel's partition listing, /proc/partitions, for a root of
// one's own: the lines as a device's kernel writes them, with the partition
// name after a tab.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::host {

// The heading and the blank line the kernel begins a listing with.
constexpr std::string_view kListingHeading = "major minor  #blocks  name\n\n";

// One line: the numbers in the kernel's columns, the kernel's name of the
// device, a tab, the partition's name and a line end.
std::string listing_line(int major, int minor, uint64_t blocks, std::string_view kernel_name,
                         std::string_view name);

}  // namespace varnel::host
