// SPDX-License-Identifier: Apache-2.0
// Where the tests of the logical partitions give super to the tool: as an
// image of super, or as a disk's partition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool_support.h"

namespace vt {

struct SuperPlace {
    const char *what;
    // The options that give it.
    std::vector<std::string> given;
    // The file that holds super, and where super begins there.
    std::string file;
    uint64_t super_at;

    // The tool run with `args`, super given so.
    ToolRun run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), given.begin(), given.end());
        return run_tool(args);
    }
};

}  // namespace vt
