// SPDX-License-Identifier: Apache-2.0
#include "files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"
#include "failure.h"
#include "files/output_file.h"

namespace varnel::tool {
namespace {

std::string read_at_most(int fd, size_t most, const std::string &name)
{
    std::string bytes;
    char chunk[4096];
    ssize_t n = 0;
    while (bytes.size() <= most) {
        n = read(fd, chunk, std::min(sizeof(chunk), most + 1 - bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    if (n < 0)
        throw Failure(with_errno("cannot read " + name));
    return bytes;
}

}  // namespace

std::string input_name(const std::string &path)
{
    return path == kStandardStream ? "standard input" : path;
}

std::string read_small_file(const std::string &path, size_t most)
{
    // Whatever standard input is (a pipe, a terminal, a file), it is read to
    // its end, as from a file.
    if (path == kStandardStream)
        return read_at_most(STDIN_FILENO, most, input_name(path));
    // Not blocking: a FIFO named as a file must fail, not wait.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        throw Failure(with_errno("cannot open " + path));
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        throw Failure(with_errno("cannot read " + path));
    if (!S_ISREG(st.st_mode))
        throw Failure(path + " is not a regular file");
    return read_at_most(fd.get(), most, path);
}

}  // namespace varnel::tool
