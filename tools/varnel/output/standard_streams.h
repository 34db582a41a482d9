// SPDX-License-Identifier: Apache-2.0
// The end of the tool's output on standard output and standard error.
#pragma once

namespace varnel::tool {

// Writes out what waits for standard output. A command that worked but
// could not write all its output (a full disk, a closed terminal) fails:
// returns the status to exit with, after saying why when it can.
int finish_output(int status);

}  // namespace varnel::tool
