// SPDX-License-Identifier: Apache-2.0
// The mke2fs programs the library tries when it formats.
#pragma once

#include <string>
#include <vector>

namespace varnel::tool {

// In the library's order: the first that can be started is run.
std::vector<std::string> mke2fs_paths_tried();

}  // namespace varnel::tool
