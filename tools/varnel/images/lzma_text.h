// SPDX-License-Identifier: Apache-2.0
// What liblzma's codes mean, in words: it has none of its own.
#pragma once

#include <lzma.h>

#include <string>

namespace varnel::tool {

std::string lzma_failure_text(lzma_ret status);

}  // namespace varnel::tool
