// SPDX-License-Identifier: Apache-2.0
#include "output/library_warnings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string_view>

#include "base/errno_guard.h"
#include "output/stream_aside.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

constexpr std::string_view kWarningStart = "blk: partition \"";
constexpr std::string_view kWarningSize = "\" size ";
constexpr std::string_view kWarningRest = " not a multiple of io_buffer_size ";

bool digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The partition a size warning is of, or "" for any other line. The
// warning's end is fixed, so its last '" size ' is the one after the name,
// whatever the name holds.
std::string warned_of(std::string_view line)
{
    if (!line.starts_with(kWarningStart))
        return "";
    const size_t name_end = line.rfind(kWarningSize);
    if (name_end == std::string_view::npos || name_end < kWarningStart.size())
        return "";
    std::string_view rest = line.substr(name_end + kWarningSize.size());
    const size_t io = rest.find(kWarningRest);
    if (io == std::string_view::npos || !digits(rest.substr(0, io)) ||
        !digits(rest.substr(io + kWarningRest.size())))
        return "";
    return std::string(line.substr(kWarningStart.size(), name_end - kWarningStart.size()));
}

}  // namespace

std::map<std::string, std::string> hold_size_warnings(const std::function<void()> &scan)
{
    std::string text;
    int scan_errno;
    {
        StreamAside held(stderr, STDERR_FILENO);
        scan();
        scan_errno = errno;
        text = held.put_back();
    }
    std::map<std::string, std::string> warnings;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::string name = warned_of(line);
        if (!name.empty()) {
            warnings.emplace(name, line);
            continue;
        }
        // The library's lines hold device text (a partition's name).
        std::fputs((for_stream(line, stderr) + (end == std::string_view::npos ? "" : "\n")).c_str(),
                   stderr);
    }
    errno = scan_errno;
    return warnings;
}

void show_size_warning(const std::string &warning, const std::string &name, uint64_t size,
                       uint32_t io_block, bool each_scan)
{
    ErrnoGuard keep;
    static std::set<std::string> shown;
    if (io_block == 0)
        return;
    const bool first = shown.insert(name).second;
    if (!first && !each_scan)
        return;
    // The listing gives whole KiB, so the library's size may fall short of
    // the device's by less than 1 KiB: the handles take the device's, and
    // what is said here is what they move.
    std::fprintf(stderr, "%s\n", for_stream(warning, stderr).c_str());
    if (!first || size % io_block == 0)
        return;
    std::fprintf(stderr,
                 "varnel: %s is %llu bytes: its last I/O block holds %llu of %u bytes, and is "
                 "read and written whole all the same, to the partition's last byte, each write "
                 "read back and compared\n",
                 for_stream(name, stderr).c_str(), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(size % io_block), io_block);
}

}  // namespace varnel::tool
