// SPDX-License-Identifier: Apache-2.0
#include "output/standard_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"

namespace varnel::tool {

int finish_output(int status)
{
    int error = 0;
    if (std::fflush(stdout) != 0)
        error = errno;
    else if (std::ferror(stdout))
        // An earlier write failed, and its errno is long gone.
        error = EIO;
    if (error != 0 && status == 0) {
        std::fprintf(stderr, "varnel: standard output: %s\n", std::strerror(error));
        status = kExitFailure;
    }
    // The library's log and messages, and the tool's, are output too; when
    // they were lost, nothing can be said.
    if ((std::fflush(stderr) != 0 || std::ferror(stderr)) && status == 0)
        status = kExitFailure;
    return status;
}

}  // namespace varnel::tool
