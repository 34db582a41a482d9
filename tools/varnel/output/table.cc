// SPDX-License-Identifier: Apache-2.0
#include "output/table.h"

#include <algorithm>
#include <cstdio>

namespace varnel::tool {

// Measures each column over its heading and cells, then prints the heading and the rows through
// one lambda, which asks its argument for the cell of a column. Widths are counted in bytes.
void print_table(const std::vector<Column> &columns,
                 const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> widths;
    for (const Column &column : columns)
        widths.push_back(column.heading.size());
    for (const auto &row : rows) {
        // A row needs at least as many cells as there are columns.
        for (size_t i = 0; i < columns.size(); i++)
            widths[i] = std::max(widths[i], row[i].size());
    }
    auto print_row = [&](auto cell) {
        std::string line;
        for (size_t i = 0; i < columns.size(); i++) {
            const std::string &text = cell(i);
            // The subtraction cannot go below zero, since the width is the maximum over these same
            // cells: width 6 and "boot" give two spaces.
            std::string pad(widths[i] - text.size(), ' ');
            if (i > 0)
                line += "  ";
            line += columns[i].numbers ? pad + text : text;
            // No spaces after the last cell of a row.
            if (!columns[i].numbers && i + 1 < columns.size())
                line += pad;
        }
        std::printf("%s\n", line.c_str());
    };
    print_row([&](size_t i) -> const std::string & { return columns[i].heading; });
    for (const auto &row : rows)
        print_row([&](size_t i) -> const std::string & { return row[i]; });
}

}  // namespace varnel::tool
