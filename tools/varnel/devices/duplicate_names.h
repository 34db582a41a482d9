// SPDX-License-Identifier: Apache-2.0
// Names the listing holds more than once. The library takes the first line
// of a name, and a label cut at an apostrophe ("misc'card" reads as "misc")
// can stand before the partition that really has the name, hiding it: a
// command that writes by name must not write the wrong one unasked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devices/listing.h"

namespace varnel::tool {

// The lines that name `name`, in the listing's order.
std::vector<ListedPartition> lines_named(const std::vector<ListedPartition> &listed,
                                         std::string_view name);

// The names of more than one line, each once, in the order they first come.
std::vector<std::string> names_listed_twice(const std::vector<ListedPartition> &listed);

}  // namespace varnel::tool
