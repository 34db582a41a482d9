// SPDX-License-Identifier: Apache-2.0
// The tool's version, and the version of the library it runs with.
#pragma once

namespace varnel::tool {

// "varnel MAJOR.MINOR.PATCH" and "libvarnel MAJOR.MINOR.PATCH", a line
// each, on standard output.
void print_version();

}  // namespace varnel::tool
