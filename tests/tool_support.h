// Running the varnel tool as a user does, from inside the test's sandbox:
// its own process, its output taken from files or from a pseudo-terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext3_image.h"
#include "pattern.h"
#include "program.h"

namespace vt {

using ToolRun = ProgramRun;
using ToolOptions = ProgramOptions;

// Runs the tool with `args`, as a user would.
ToolRun run_tool(const std::vector<std::string> &args, const ToolOptions &options = {});

// The loop devices backed by `path`, once those on their way out have gone.
std::vector<int> loops_over(const std::string &path);

}  // namespace vt
