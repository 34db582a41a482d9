// SPDX-License-Identifier: Apache-2.0
#include "devices/mke2fs_paths.h"

#include <algorithm>
#include <iterator>

#include "varnel.h"

namespace varnel::tool {

std::vector<std::string> mke2fs_paths_tried()
{
    // A program may have changed the count; the list never grows.
    int count = std::clamp(mke2fs_num_paths, 0, static_cast<int>(std::size(mke2fs_paths)));
    return std::vector<std::string>(mke2fs_paths, mke2fs_paths + count);
}

}  // namespace varnel::tool
