// SPDX-License-Identifier: Apache-2.0
// Text that came from a device (a record's fields, partition names, mount
// points), as a terminal is shown it: bytes stored on a device must not
// drive the terminal that shows them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace varnel::tool {

// `text` with every control character (C0, DEL, C1), every byte that is not
// part of valid UTF-8, and the backslash itself written as escapes ("\n",
// "\x1b", "\\"), so that what is shown reads back to the bytes.
std::string escaped(std::string_view text);

// `text` as it is to be written to `stream`: escaped when the stream is a
// terminal, the bytes as they are otherwise. errno is left as it was.
std::string for_stream(std::string_view text, FILE *stream);

}  // namespace varnel::tool
