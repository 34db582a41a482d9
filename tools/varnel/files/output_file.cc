#include "files/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"

namespace varnel::tool {

LaterFile::LaterFile(const std::string &path) : path_(path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..")
        throw Failure(path + " names a folder, not a file");
    dir_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_)
        throw Failure(with_errno("cannot write " + path + ": " + dir));
    struct stat st;
    if (fstatat(dir_.get(), base_.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode))
            throw Failure(path + " is a folder");
        if (faccessat(dir_.get(), base_.c_str(), W_OK, 0) != 0)
            throw Failure(with_errno("cannot write " + path));
    } else if (faccessat(dir_.get(), ".", W_OK | X_OK, 0) != 0) {
        throw Failure(with_errno("cannot write " + path));
    }
}

void LaterFile::write(const std::string &bytes)
{
    UniqueFd fd(openat(dir_.get(), base_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd)
        throw Failure(with_errno("cannot write " + path_));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw Failure(with_errno("cannot write " + path_));
        done += static_cast<size_t>(n);
    }
    if (fd.close() != 0)
        throw Failure(with_errno("cannot write " + path_));
}

}  // namespace varnel::tool
