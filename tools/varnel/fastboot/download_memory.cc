// SPDX-License-Identifier: Apache-2.0
#include "fastboot/download_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/errno_guard.h"
#include "devices/proc_file.h"
#include "failure.h"

namespace varnel::tool::fastboot {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMostByDefault = 512 * kMiB;

}  // namespace

uint32_t default_download_limit()
{
    const std::optional<std::string> meminfo = read_proc_file("/proc/meminfo");
    size_t at = meminfo ? meminfo->find("MemAvailable:") : std::string::npos;
    unsigned long long kib = 0;
    if (at == std::string::npos ||
        std::sscanf(meminfo->c_str() + at, "MemAvailable: %llu kB", &kib) != 1)
        throw Failure("/proc/meminfo says no MemAvailable: give --download-limit");
    uint64_t quarter = kib / 4 * 1024 / kMiB * kMiB;
    return static_cast<uint32_t>(std::clamp<uint64_t>(quarter, kMiB, kMostByDefault));
}

DownloadMemory::DownloadMemory(uint32_t limit) : limit_(limit)
{
    fd_.reset(memfd_create("varnel-download", MFD_CLOEXEC));
    if (!fd_)
        throw Failure(with_errno("cannot make memory for downloads"));
    // One mapping of the most a download holds, for as long as the server
    // runs: the file's size says how much of it is memory at any time, and
    // the pages of one download stay mapped for the next, whose bytes then
    // arrive with no fault (on a virtual machine, none of the host's
    // either) where the last one's were. The pieces of a large image come
    // one after another.
    void *map = mmap(nullptr, limit_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (map == MAP_FAILED)
        throw Failure(with_errno("cannot map memory for downloads"));
    map_ = static_cast<unsigned char *>(map);
    // The children that do the commands' work read the download through
    // its descriptor: mapped in them too, it would count in each one's
    // memory as well as the server's.
    madvise(map_, limit_, MADV_DONTFORK);
}

DownloadMemory::~DownloadMemory()
{
    ErrnoGuard keep;
    munmap(map_, limit_);
}

void DownloadMemory::release()
{
    clear();
    // Truncating is what gives the pages back.
    if (ftruncate(fd_.get(), 0) != 0)
        throw Failure(with_errno("cannot let go of the download memory"));
}

unsigned char *DownloadMemory::room(uint32_t size, std::string *refusal)
{
    clear();
    if (size > limit_) {
        *refusal = "more than the download limit";
        return nullptr;
    }
    // The pages are had before the client is told to send: memory that
    // runs out while bytes arrive would fault in the middle of a receive.
    if (ftruncate(fd_.get(), size) != 0 || fallocate(fd_.get(), 0, 0, size) != 0) {
        *refusal = with_errno("no memory for the download");
        release();
        return nullptr;
    }
    room_ = size;
    return map_;
}

void DownloadMemory::filled(bool whole)
{
    if (whole)
        held_ = room_;
    else
        held_.reset();
}

void DownloadMemory::written_through_fd()
{
    struct stat st;
    if (fstat(fd_.get(), &st) != 0)
        throw Failure(with_errno("cannot read the download memory's size"));
    held_ = static_cast<uint64_t>(st.st_size);
    staged_ = true;
}

}  // namespace varnel::tool::fastboot
