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

[[noreturn]] void cannot_write(const std::string &what)
{
    throw Failure(with_errno("cannot write " + what));
}

}  // namespace

OutputFile::OutputFile(const std::string &path) : path_(path)
{
    if (is_standard_output())
        return;
    // Without O_CREAT or O_TRUNC, a file that was there is opened untouched, and ENOENT singles
    // out the one case where a file has to be made and later, on failure, removed.
    fd_.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd_)
        return;
    if (errno == EISDIR)
        throw Failure(path + " is a folder");
    if (errno != ENOENT)
        cannot_write(path);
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
            cannot_write(path + ": " + dir);
        char target[4096];
        // Fails for a name that is absent or no link, which sends it on to openat() below.
        ssize_t n = readlinkat(dir_fd.get(), base.c_str(), target, sizeof(target) - 1);
        if (n >= 0) {
            target[n] = '\0';
            // A relative target starts from the link's own folder: the link "out/a" to "b/c" leads
            // to "out/b/c".
            at = target[0] == '/' ? std::string(target) : dir + "/" + target;
            continue;
        }
        // O_EXCL fails if the name has come into being since the lookup, so what made_in_ and
        // made_as_ record is a file made here, which the destructor may remove.
        fd_.reset(
            openat(dir_fd.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd_)
            cannot_write(path);
        made_in_ = std::move(dir_fd);
        made_as_ = base;
        return;
    }
    errno = ELOOP;
    cannot_write(path);
}

OutputFile::~OutputFile()
{
    if (written_)
        return;
    // Runs while a Failure may be on its way out, so errno is kept from what the cleanup calls do
    // to it.
    ErrnoGuard keep;
    if (made_in_) {
        unlinkat(made_in_.get(), made_as_.c_str(), 0);
    } else if (begun_ && fd_) {
        // A file that was there is emptied only once begin() has truncated it; before that its old
        // contents still stand.
        struct stat st;
        if (fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode))
            (void)!ftruncate(fd_.get(), 0);
    }
}

std::string OutputFile::name() const { return is_standard_output() ? "standard output" : path_; }

int OutputFile::descriptor() const { return is_standard_output() ? STDOUT_FILENO : fd_.get(); }

bool OutputFile::takes_holes() const
{
    struct stat st;
    int flags = fcntl(descriptor(), F_GETFL);
    if (fstat(descriptor(), &st) != 0 || flags < 0)
        cannot_write(name());
    return S_ISREG(st.st_mode) && !(flags & O_APPEND);
}

int OutputFile::begin()
{
    if (is_standard_output()) {
        // What stdio holds for standard output goes before the pieces.
        if (std::fflush(stdout) != 0)
            cannot_write(name());
    } else {
        struct stat st;
        if (fstat(fd_.get(), &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd_.get(), 0) != 0))
            cannot_write(name());
    }
    begun_ = true;
    return descriptor();
}

void OutputFile::append(const void *bytes, size_t length)
{
    const char *from = static_cast<const char *>(bytes);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(descriptor(), from + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // write() sets no errno when it returns 0; EIO gives the message a cause, and stopping
        // here keeps the loop from spinning.
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            cannot_write(name());
        done += static_cast<size_t>(n);
    }
    // Bytes written after a hole fix the file's size by themselves; an empty append writes none,
    // so the mark stays.
    ends_in_hole_ = ends_in_hole_ && length == 0;
}

void OutputFile::hole(uint64_t length)
{
    if (length == 0)
        return;
    if (lseek(descriptor(), static_cast<off_t>(length), SEEK_CUR) < 0)
        cannot_write(name());
    ends_in_hole_ = true;
}

void OutputFile::finish()
{
    if (ends_in_hole_) {
        // lseek() alone does not grow a file: after 4096 bytes and a hole of 8192, the size is
        // still 4096 until it is set here to the offset, 12288.
        off_t end = lseek(descriptor(), 0, SEEK_CUR);
        if (end < 0 || ftruncate(descriptor(), end) != 0)
            cannot_write(name());
    }
    if (!is_standard_output() && fd_.close() != 0)
        cannot_write(name());
    // Set last, so a failure above still leaves the output to the destructor as unfinished.
    written_ = true;
}

void OutputFile::write(const std::string &bytes)
{
    if (is_standard_output()) {
        // Checked with the rest of standard output, before the tool exits.
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        written_ = true;
        return;
    }
    begin();
    append(bytes.data(), bytes.size());
    finish();
}

}  // namespace varnel::tool
