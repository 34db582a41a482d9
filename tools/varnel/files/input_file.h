// Files the commands read beside the partitions, read before any private
// root is entered, where the machine's paths are no longer seen.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::tool {

// A regular file's bytes, the first `most` + 1 at the most: a file that
// returns more is larger than wanted. Throws Failure.
std::string read_small_file(const std::string &path, size_t most);

}  // namespace varnel::tool
