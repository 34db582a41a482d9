// SPDX-License-Identifier: Apache-2.0
// What the tests of varnel super share: the tool run on a super image, the
// metadata read back with the tool's own reader, and a super's state as
// `super show --json` tells it, slot by slot.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "super_fixtures.h"
#include "tool_support.h"

namespace vt::super {

// `varnel --image super=IMAGE super ARGS...`
ToolRun run_super(const std::string &image, const std::vector<std::string> &args);

// The layout of the whole super `bytes`, as the reader makes it (a test
// failure where it cannot).
Layout layout_of(const std::string &bytes);

// What `super show --json` says of each slot, but the free space (which
// every slot's metadata makes): a slot reads as before or as after when its
// entry is one of theirs.
std::vector<nlohmann::json> slots_shown(const ToolRun &show);

}  // namespace vt::super
