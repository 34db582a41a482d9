// SPDX-License-Identifier: Apache-2.0
// The size of what a compressed file holds, where its format says it
// before a byte is decompressed: the indexes at the end of an xz file's
// streams, the content sizes in a zstd file's frame headers. Only a file
// that can be read anywhere says it: a stream would have to be read to
// its end. The decompressor checks what it hands out against the size
// said, so a size that lies is found, at the latest at the stream's end.
#pragma once

#include <cstdint>
#include <optional>

#include "images/fd_input.h"

namespace varnel::tool {

// nullopt where the file does not say (a zstd frame without its content
// size). Throw DecodeFailure where what they read cannot be the format's
// (an xz file whose last stream has no index where it must be: cut short,
// or followed by what is not its padding), Failure where the file cannot
// be read.
std::optional<uint64_t> xz_stated_size(FdInput &file);
std::optional<uint64_t> zstd_stated_size(FdInput &file);

}  // namespace varnel::tool
