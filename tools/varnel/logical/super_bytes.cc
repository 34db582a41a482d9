// SPDX-License-Identifier: Apache-2.0
#include "logical/super_bytes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/with_errno.h"
#include "failure.h"

namespace varnel::tool::logical {

std::string SuperBytes::read_up_to(uint64_t offset, size_t length) const
{
    if (offset >= size())
        return "";
    if (length > size() - offset)
        length = static_cast<size_t>(size() - offset);
    std::string bytes(length, '\0');
    read(offset, bytes.data(), length);
    return bytes;
}

void MemoryBytes::read(uint64_t offset, void *buffer, size_t length) const
{
    if (offset > bytes_.size() || length > bytes_.size() - offset)
        throw std::logic_error("a read past the end of " + name_);
    if (length != 0)
        std::memcpy(buffer, bytes_.data() + offset, length);
}

void DescriptorBytes::read(uint64_t offset, void *buffer, size_t length) const
{
    if (offset > size_ || length > size_ - offset)
        throw std::logic_error("a read past the end of " + name_);
    auto *out = static_cast<unsigned char *>(buffer);
    for (size_t done = 0; done < length;) {
        const off_t at = static_cast<off_t>(offset_ + offset + done);
        const ssize_t n = pread(fd_, out + done, length - done, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(
                with_errno("cannot read " + name_ + " at byte " + std::to_string(offset + done)));
        if (n == 0)
            throw Failure(name_ + " ends at byte " + std::to_string(offset + done) +
                          ", before its size of " + std::to_string(size_));
        done += static_cast<size_t>(n);
    }
}

}  // namespace varnel::tool::logical
