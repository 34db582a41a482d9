// SPDX-License-Identifier: Apache-2.0
#include "output/in_words.h"

namespace varnel::tool {

std::string in_words(const std::vector<std::string> &items, const std::string &last)
{
    std::string out;
    // Each item brings the separator before it: of two, i = 1 takes `last`; no items give "".
    for (size_t i = 0; i < items.size(); i++)
        out += (i == 0 ? "" : i + 1 < items.size() ? ", " : last) + items[i];
    return out;
}

}  // namespace varnel::tool
