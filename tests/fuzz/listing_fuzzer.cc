// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary listings to the partition table's parser, as a scan would
// after its one read, then looks every record up.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "partition/listing.h"
#include "partition/partition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!varnel::table_reserve())
        return 0;
    varnel::table_clear();
    // A scan reads at most one buffer less its terminating NUL.
    char text[varnel::kListingBufferSize];
    size_t n = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    std::memcpy(text, data, n);
    text[n] = '\0';
    varnel::listing_parse(
        text, n,
        [](const varnel::ListedLine &line, void *) {
            // Nothing the kernel does not list is taken.
            if (line.name[0] == '\0' || std::strchr(line.kernel_name, '/'))
                __builtin_trap();
            varnel::table_add(line.kernel_name, line.name, line.blocks);
        },
        nullptr);

    int count = varnel::table_count();
    if (count < 0 || count > varnel::kTableCapacity)
        __builtin_trap();
    // Every record taken is found again by its name, and its figures agree.
    for (int i = 0; i < count; i++) {
        blk_partition *p = varnel::table_record(i);
        if (!p->name || !p->kernel_name)
            continue;
        if (std::strlen(p->name) > 63 || std::strlen(p->kernel_name) > 63 || !p->name[0])
            __builtin_trap();
        blk_partition *found = blk_find_partition_by_name(p->name);
        if (!found || std::strcmp(found->name, p->name) != 0)
            __builtin_trap();
        if (p->size != p->blocks * 1024 || p->io_buffer_size > 524288 ||
            (p->size < 524288 ? p->io_buffer_size != p->size : p->io_buffer_size != 524288))
            __builtin_trap();
        char path[varnel::kDeviceNameSize];
        bool fits = varnel::build_device_name(p, path);
        if (fits != (std::strlen(p->kernel_name) + 11 < sizeof(path)))
            __builtin_trap();
    }
    return 0;
}
