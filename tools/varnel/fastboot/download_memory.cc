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

#include "devices/proc_file.h"
#include "failure.h"
#include "output/human_size.h"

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
}

void DownloadMemory::release()
{
    clear();
    room_ = 0;
    // Truncating is what gives the pages back.
    if (ftruncate(fd_.get(), 0) != 0)
        throw Failure(with_errno("cannot let go of the download memory"));
}

bool DownloadMemory::room(uint32_t size, std::string *refusal)
{
    clear();
    room_ = 0;
    if (size > limit_) {
        *refusal = "more than the download limit";
        return false;
    }
    // The pages are had before the client is told to send, so that memory
    // that cannot be had is a refusal before a byte is taken. The pages of
    // the last download are kept where they are still needed: the pieces
    // of a large image come one after another.
    if (ftruncate(fd_.get(), size) != 0 || fallocate(fd_.get(), 0, 0, size) != 0) {
        *refusal = with_errno("cannot hold a download of " + exact_size(size) + " in memory");
        std::fprintf(stderr, "varnel: %s\n", refusal->c_str());
        release();
        return false;
    }
    room_ = size;
    return true;
}

bool DownloadMemory::write(uint64_t offset, const void *bytes, size_t length, std::string *failure)
{
    if (offset > room_ || length > room_ - offset) {
        *failure = "bytes past the download's " + exact_size(room_);
        std::fprintf(stderr, "varnel: %s\n", failure->c_str());
        release();
        return false;
    }
    // Written, not stored through a mapping: a page that cannot be had is
    // an error here rather than a fault, and no page is faulted in on the
    // way (a mapping's first touch of each, at 4 KiB a trap, cost a
    // download of 256 MiB half as long again as the copy).
    const auto *at = static_cast<const unsigned char *>(bytes);
    while (length > 0) {
        ssize_t n = pwrite(fd_.get(), at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            *failure = with_errno("cannot hold the download past byte " + std::to_string(offset) +
                                  " of its " + exact_size(room_));
            std::fprintf(stderr, "varnel: %s\n", failure->c_str());
            // What memory the machine had left is given back.
            release();
            return false;
        }
        at += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

void DownloadMemory::filled(bool whole)
{
    if (whole && room_ > 0)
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
