// SPDX-License-Identifier: Apache-2.0
// File systems for the tests to mount, made by e2fsprogs.
#pragma once

#include <cstdint>
#include <string>

namespace vt {

// Whether anything is mounted at `path` in the test's namespace.
bool mounted_at(const std::string &path);

// An ext3 file system of `size` bytes in a new file at `path`, made by
// e2fsprogs, holding the file "hello" with `hello`, its root of `root_mode`.
void make_ext3_image(const std::string &path, uint64_t size, const std::string &hello,
                     unsigned root_mode = 0755);

}  // namespace vt
