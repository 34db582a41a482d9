#include "listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/unique_fd.h"

namespace varnel::tool {
namespace {

// The library reads the listing into a buffer of 4096 bytes, its NUL
// included.
constexpr size_t kListingRead = 4095;

}  // namespace

std::vector<ListedPartition> parse_listing(std::string_view text)
{
    // sscanf needs the text terminated; each line is scanned from its start
    // through the rest of the text, as the library does.
    const std::string copy(text);
    std::vector<ListedPartition> found;
    size_t at = 0;
    while (at < copy.size()) {
        int major, minor;
        unsigned long long blocks;
        char kernel_name[64] = {}, name[64] = {};
        // Three numbers, the kernel's name, one or more tabs or apostrophes,
        // then the name up to an apostrophe or the line's end, spaces and
        // all; each name is cut at 63 bytes.
        if (std::sscanf(copy.c_str() + at, "%4d  %7d %10llu %63s%*['\t']%63[^'\n']\n", &major, &minor, &blocks,
                        kernel_name, name) == 5)
            found.push_back({kernel_name, name, blocks});
        at = copy.find('\n', at);
        if (at == std::string::npos)
            break;
        at = copy.find_first_not_of('\n', at);
        if (at == std::string::npos)
            break;
    }
    return found;
}

std::string read_listing()
{
    UniqueFd fd(open("/proc/partitions", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    std::string text(kListingRead, '\0');
    ssize_t n = read(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

std::string listing_line(int major, int minor, uint64_t blocks, const std::string &kernel_name,
                         const std::string &name)
{
    char numbers[64];
    std::snprintf(numbers, sizeof(numbers), "%4d  %7d %10llu ", major, minor, static_cast<unsigned long long>(blocks));
    return numbers + kernel_name + "\t" + name + "\n";
}

}  // namespace varnel::tool
