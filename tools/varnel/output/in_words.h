// SPDX-License-Identifier: Apache-2.0
// Lists as a sentence says them.
#pragma once

#include <string>
#include <vector>

namespace varnel::tool {

// "a", "a and b", "a, b and c": the last two joined by `last`.
std::string in_words(const std::vector<std::string> &items, const std::string &last = " and ");

}  // namespace varnel::tool
