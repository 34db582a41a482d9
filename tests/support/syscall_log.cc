// SPDX-License-Identifier: Apache-2.0
#include "syscall_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string_view>

#include "base/errno_guard.h"

namespace vt {
namespace {

// Null means no log is alive, and the calls below are then passed on unrecorded.
std::vector<Syscall> *active;

template <typename F> F next(const char *name)
{
    // RTLD_NEXT skips this executable's own definition and finds the one after it in search order.
    // A plain lookup could return the wrapper itself, which would then call itself without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Only the library's own calls count, not those of the test around it.
bool from_library(const void *caller)
{
    Dl_info info;
    if (!dladdr(caller, &info) || !info.dli_fname)
        return false;
    // The library as loaded, by its soname: ".../libvarnel.so.0".
    std::string_view file(info.dli_fname);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
    std::string_view base = file.substr(file.rfind('/') + 1);
    return base.rfind("libvarnel.so", 0) == 0;
}

void record(const void *caller, Syscall call)
{
    if (!active || !from_library(caller))
        return;
    // The caller looks at errno once the wrapper returns, so the real call's value has to outlive
    // the allocation push_back may make.
    varnel::ErrnoGuard keep;
    // Recording must not record itself.
    std::vector<Syscall> *log = active;
    active = nullptr;
    log->push_back(std::move(call));
    active = log;
}

int do_open(const void *caller, const char *path, int flags, mode_t mode)
{
    using Open = int (*)(const char *, int, ...);
    static Open real = next<Open>("open");
    int fd = real(path, flags, mode);
    // The new descriptor is stored both as `fd` and as the result; a failed open is logged with -1
    // in both.
    record(caller, {"open", fd, nullptr, 0, 0, static_cast<unsigned long>(flags), path, fd});
    return fd;
}

}  // namespace

// The log belongs to the global pointer, not to this object, which is why only one may live at a
// time.
SyscallLog::SyscallLog() { active = new std::vector<Syscall>; }

SyscallLog::~SyscallLog()
{
    delete active;
    // The wrappers stay in place for the rest of the process; null turns them back into plain
    // forwarding.
    active = nullptr;
}

std::vector<Syscall> SyscallLog::calls(const std::string &name) const
{
    // Returns copies in call order, so a later clear() leaves them intact. An empty name selects
    // every call.
    std::vector<Syscall> out;
    if (!active)
        return out;
    for (const Syscall &c : *active)
        if (name.empty() || c.name == name)
            out.push_back(c);
    return out;
}

void SyscallLog::clear()
{
    if (active)
        active->clear();
}

}  // namespace vt

extern "C" {

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    // The return address must be taken here: inside do_open it would point into this executable,
    // and from_library() would turn every call down.
    return vt::do_open(__builtin_return_address(0), path, flags, mode);
}

// Code built for large files calls the 64-bit names. The alias brings both to one definition,
// logged under one name.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    using Pread = ssize_t (*)(int, void *, size_t, off_t);
    static Pread real = vt::next<Pread>("pread");
    ssize_t n = real(fd, buffer, count, offset);
    // Logged after the call, so that the result is known, failures included. Only the buffer's
    // address is kept, not its bytes, and it may be stale by the time a test looks at it.
    vt::record(__builtin_return_address(0), {"pread", fd, buffer, count, offset, 0, "", n});
    return n;
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) __attribute__((alias("pread")));

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    using Pwrite = ssize_t (*)(int, const void *, size_t, off_t);
    static Pwrite real = vt::next<Pwrite>("pwrite");
    ssize_t n = real(fd, buffer, count, offset);
    vt::record(__builtin_return_address(0), {"pwrite", fd, buffer, count, offset, 0, "", n});
    return n;
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset)
    __attribute__((alias("pwrite")));

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    using Ioctl = int (*)(int, unsigned long, ...);
    static Ioctl real = vt::next<Ioctl>("ioctl");
    // A discard's range is read now: it lives in the caller's frame.
    uint64_t start = 0, length = 0;
    // The argument is a pair of 64-bit numbers, start and length: {1048576, 4096} is logged with
    // offset 1048576 and count 4096. Other requests log 0 for both.
    if (request == BLKDISCARD && argument) {
        start = static_cast<uint64_t *>(argument)[0];
        length = static_cast<uint64_t *>(argument)[1];
    }
    int r = real(fd, request, argument);
    vt::record(__builtin_return_address(0),
               {"ioctl", fd, argument, length, static_cast<int64_t>(start), request, "", r});
    return r;
}

int posix_fadvise(int fd, off_t offset, off_t length, int advice)
{
    using Fadvise = int (*)(int, off_t, off_t, int);
    static Fadvise real = vt::next<Fadvise>("posix_fadvise");
    // This call returns the error number itself and does not use errno, so a failure is logged as
    // a positive result. The advice goes into the `request` field.
    int r = real(fd, offset, length, advice);
    vt::record(__builtin_return_address(0), {"fadvise", fd, nullptr, static_cast<uint64_t>(length),
                                             offset, static_cast<unsigned long>(advice), "", r});
    return r;
}

int posix_fadvise64(int fd, off_t offset, off_t length, int advice)
    __attribute__((alias("posix_fadvise")));

}  // extern "C"
