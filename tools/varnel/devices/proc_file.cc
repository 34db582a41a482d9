// SPDX-License-Identifier: Apache-2.0
#include "devices/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace varnel::tool {

std::optional<std::string> read_proc_file(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char chunk[8192];
    // A short read is not taken for the end; only a read of 0 bytes is. An error midway drops what
    // was already read, so a caller never takes part of a file for the whole.
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(chunk, static_cast<size_t>(n));
    }
}

std::string unescaped_proc_path(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // A backslash without three octal digits after it is copied as it is. For \040 the value
        // goes 0, 4, 32: a space.
        bool octal = field[i] == '\\' && i + 3 < field.size();
        int value = 0;
        for (size_t j = 1; j <= 3 && octal; j++) {
            octal = field[i + j] >= '0' && field[i + j] <= '7';
            value = value * 8 + (field[i + j] - '0');
        }
        out += octal ? static_cast<char>(value) : field[i];
        // Passes the three digits; the loop's own step passes the backslash.
        i += octal ? 3 : 0;
    }
    return out;
}

}  // namespace varnel::tool
