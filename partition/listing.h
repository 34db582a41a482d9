// SPDX-License-Identifier: Apache-2.0
// The kernel's partition listing, /proc/partitions, as the library reads it.
// Also built into the library's own programs (its tool), so that they read a
// listing by exactly the library's rules; nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

// The listing is read once, into a buffer of this size, NUL included.
constexpr size_t kListingBufferSize = 4096;
// A name of either kind has at most this many bytes, NUL not counted.
constexpr size_t kListedNameLength = 63;

// One line taken from a listing. The texts live only during the call that
// hands it out.
struct ListedLine {
    const char *kernel_name;
    const char *name;
    uint64_t blocks;  // of 1 KiB
};

using ListingVisitor = void (*)(const ListedLine &line, void *cookie);

// Hands `take` every line of a listing that the library takes, in order.
// `text` holds `length` bytes and a NUL after them; bytes after a NUL within
// a line are not seen.
void listing_parse(const char *text, size_t length, ListingVisitor take, void *cookie);

}  // namespace varnel
