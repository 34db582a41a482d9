// SPDX-License-Identifier: Apache-2.0
// Files the commands read beside the partitions, read before any private
// root is entered, where the machine's paths are no longer seen.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::tool {

// The bytes of a regular file, or of standard input for "-", the first
// `most` + 1 at the most: an input that holds more is larger than wanted.
// Throws Failure.
std::string read_small_file(const std::string &path, size_t most);

// What the messages call the input at `path`: standard input for "-".
std::string input_name(const std::string &path);

}  // namespace varnel::tool
