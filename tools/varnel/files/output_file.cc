// SPDX-License-Identifier: Apache-2.0
#include "files/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/errno_guard.h"
#include "failure.h"

namespace varnel::tool {
namespace {

// As the kernel follows them.
constexpr int kMostLinks = 40;

}  // namespace

OutputFile::OutputFile(const std::string &path) : path_(path)
{
    if (is_standard_output())
        return;
    fd_.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd_)
        return;
    if (errno == EISDIR)
        throw Failure(path + " is a folder");
    if (errno != ENOENT)
        throw Failure(with_errno("cannot write " + path));
    make(path);
}

// The path, or a link at its end, names nothing yet: follow the links
// to the name to make, and make it there.
void OutputFile::make(const std::string &path)
{
    std::string at = path;
    for (int links = 0; links <= kMostLinks; links++) {
        size_t slash = at.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
        std::string base = slash == std::string::npos ? at : at.substr(slash + 1);
        if (base.empty() || base == "." || base == "..")
            throw Failure(path + " names a folder, not a file");
        UniqueFd dir_fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd)
            throw Failure(with_errno("cannot write " + path + ": " + dir));
        char target[4096];
        ssize_t n = readlinkat(dir_fd.get(), base.c_str(), target, sizeof(target) - 1);
        if (n >= 0) {
            target[n] = '\0';
            at = target[0] == '/' ? std::string(target) : dir + "/" + target;
            continue;
        }
        fd_.reset(
            openat(dir_fd.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd_)
            throw Failure(with_errno("cannot write " + path));
        made_in_ = std::move(dir_fd);
        made_as_ = base;
        return;
    }
    errno = ELOOP;
    throw Failure(with_errno("cannot write " + path));
}

OutputFile::~OutputFile()
{
    if (made_in_ && !written_) {
        ErrnoGuard keep;
        unlinkat(made_in_.get(), made_as_.c_str(), 0);
    }
}

void OutputFile::write(const std::string &bytes)
{
    if (is_standard_output()) {
        // Checked with the rest of standard output, before the tool exits.
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        written_ = true;
        return;
    }
    struct stat st;
    if (fstat(fd_.get(), &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd_.get(), 0) != 0))
        throw Failure(with_errno("cannot write " + path_));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            throw Failure(with_errno("cannot write " + path_));
        done += static_cast<size_t>(n);
    }
    if (fd_.close() != 0)
        throw Failure(with_errno("cannot write " + path_));
    written_ = true;
}

}  // namespace varnel::tool
