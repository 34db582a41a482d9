// SPDX-License-Identifier: Apache-2.0
#include "transfer/device_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_guard.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

// Direct I/O wants the device's logical block; no device has one larger
// than a page.
uint64_t page()
{
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Reads the bytes from `from` on into `buffer`, asking for them up to `to`,
// until those up to `end` are in: a device that ends inside the last page
// ends the read there. false, with errno, where it fails or ends first.
bool read_span(int fd, uint8_t *buffer, uint64_t from, uint64_t to, uint64_t end)
{
    for (uint64_t got = 0; from + got < end;) {
        const ssize_t n = pread(fd, buffer + got, to - from - got, static_cast<off_t>(from + got));
        if (n > 0) {
            got += static_cast<uint64_t>(n);
        } else if (n == 0) {
            errno = ENODATA;
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

DeviceRead::DeviceRead(const Partition &partition)
    : name_(partition.name),
      whole_offset_(partition.whole_offset), geometry_{partition.size, partition.io_block},
      cache_(partition)
{
    {
        ErrnoGuard keep;
        direct_.reset(open(partition_node(partition).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    }
    if (!direct_ && !cache_.usable())
        throw Failure(with_errno("cannot open " + for_stream(name_, stderr)));
    refused_ = !direct_;
}

size_t DeviceRead::room(uint64_t bytes) { return static_cast<size_t>(bytes + 2 * page()); }

void DeviceRead::fail(uint64_t begin) const
{
    throw failure_at("cannot read", name_, whole_offset_ + begin);
}

bool DeviceRead::read_direct(uint64_t begin, uint64_t end, uint8_t *buffer) const
{
    const uint64_t from = begin / page() * page();
    const uint64_t to = (end + page() - 1) / page() * page();
    if (read_span(direct_.get(), buffer, from, to, end))
        return true;
    if (errno != EINVAL)
        fail(begin);
    refused_ = true;
    return false;
}

const uint8_t *DeviceRead::read(uint64_t first, uint64_t count, uint8_t *buffer) const
{
    const uint64_t begin = geometry_.offset(first);
    const uint64_t end = begin + geometry_.bytes(first, count);
    if (!refused_ && read_direct(begin, end, buffer))
        return buffer + begin % page();
    if (!cache_.usable()) {
        errno = EINVAL;
        fail(begin);
    }
    cache_.forget(first, count);
    if (!read_span(cache_.fd(), buffer, begin, end, end))
        fail(begin);
    return buffer;
}

}  // namespace varnel::tool
