// SPDX-License-Identifier: Apache-2.0
#include "commands/sources.h"

#include "failure.h"
#include "files/input_file.h"
#include "output/human_size.h"
#include "output/terminal_text.h"

namespace varnel::tool {

// Joins the input_name of each path with ", " in the order given. A path given twice is named
// twice, and an empty list gives an empty string.
std::string sources_name(const std::vector<std::string> &paths)
{
    std::string name;
    for (const std::string &path : paths) {
        if (!name.empty())
            name += ", ";
        name += input_name(path);
    }
    return name;
}

void require_fit(const std::string &source_name, std::optional<uint64_t> size,
                 const std::string &name, uint64_t holds, const std::string &consequence)
{
    // An unknown size passes unchecked, and an image that fills the partition exactly fits: with
    // `holds` 4096, a size of 4096 returns and 4097 throws.
    if (size && *size > holds)
        throw Failure(source_name + " is an image of " + exact_size(*size) + ", larger than " +
                      for_stream(name, stderr) + ", which holds " + exact_size(holds) + ": " +
                      consequence);
}

}  // namespace varnel::tool
