// SPDX-License-Identifier: Apache-2.0
#include "devices/listing.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "partition/listing.h"

namespace varnel::tool {

// Cuts the text where the library's one read would end, so a line straddling that end is parsed
// from its first part only, as the library itself would see it.
std::vector<ListedPartition> parse_listing(std::string_view text)
{
    // A scan never hands over more than its buffer holds.
    return parse_whole_listing(text.substr(0, kListingBufferSize - 1));
}

std::vector<ListedPartition> parse_whole_listing(std::string_view text)
{
    // The parser reads a terminated text, as a scan hands it over.
    std::string copy(text);
    std::vector<ListedPartition> found;
    // The lambda captures nothing, so it can pass as a plain callback; the vector reaches it
    // through the cookie instead, and is filled before the call returns.
    listing_parse(
        copy.c_str(), copy.size(),
        [](const ListedLine &line, void *cookie) {
            static_cast<std::vector<ListedPartition> *>(cookie)->push_back(
                {line.kernel_name, line.name, line.blocks});
        },
        &found);
    return found;
}

std::string read_whole_listing()
{
    UniqueFd fd(open("/proc/partitions", O_RDONLY | O_CLOEXEC));
    std::string text;
    char chunk[4096];
    ssize_t n;
    while (fd && (n = read(fd.get(), chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

bool library_reads_whole(size_t lines, size_t bytes)
{
    return lines <= kMostPartitions && bytes < kListingBufferSize;
}

std::string read_listing()
{
    UniqueFd fd(open("/proc/partitions", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    std::string text(kListingBufferSize - 1, '\0');
    // A single read, not a loop: the rest of a longer listing is left out on purpose, to match
    // what the library sees. A failed read gives -1 and ends as an empty text.
    ssize_t n = read(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

}  // namespace varnel::tool
