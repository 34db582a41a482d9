#include "files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"
#include "failure.h"

namespace varnel::tool {

std::string read_small_file(const std::string &path, size_t most)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        throw Failure(with_errno("cannot open " + path));
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        throw Failure(with_errno("cannot read " + path));
    if (!S_ISREG(st.st_mode))
        throw Failure(path + " is not a regular file");
    std::string bytes;
    char chunk[4096];
    ssize_t n = 0;
    while (bytes.size() <= most &&
           (n = read(fd.get(), chunk, std::min(sizeof(chunk), most + 1 - bytes.size()))) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
    if (n < 0)
        throw Failure(with_errno("cannot read " + path));
    return bytes;
}

}  // namespace varnel::tool
