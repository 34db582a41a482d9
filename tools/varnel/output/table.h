// SPDX-License-Identifier: Apache-2.0
// A table of text on standard output, its columns lined up.
#pragma once

#include <string>
#include <vector>

namespace varnel::tool {

struct Column {
    std::string heading;
    bool numbers = false;  // set to the right
};

// Two spaces between columns; each row holds a cell for every column.
void print_table(const std::vector<Column> &columns,
                 const std::vector<std::vector<std::string>> &rows);

}  // namespace varnel::tool
