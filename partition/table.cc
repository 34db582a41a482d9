// SPDX-License-Identifier: Apache-2.0
// The process-wide partition table: 32 records, allocated once, never moved,
// so that record pointers handed out stay valid for the life of the process.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diagnostic.h"
#include "partition/partition.h"

namespace varnel {
namespace {

struct Table {
    blk_partition *entries;
    int capacity;
    int count;
};

Table table;

bool in_use(const blk_partition &p) { return p.kernel_name && p.name; }

}  // namespace

bool table_reserve()
{
    if (table.entries)
        return true;
    void *entries = std::calloc(kTableCapacity, sizeof(blk_partition));
    if (!entries) {
        errno = ENOMEM;
        return false;
    }
    table.entries = static_cast<blk_partition *>(entries);
    table.capacity = kTableCapacity;
    return true;
}

void table_clear()
{
    table.count = 0;
    for (int i = 0; i < table.capacity; i++) {
        blk_partition &p = table.entries[i];
        std::free(p.name);
        p.name = nullptr;
        std::free(p.kernel_name);
        p.kernel_name = nullptr;
    }
}

void table_add(const char *kernel_name, const char *name, uint64_t blocks)
{
    if (table.count >= table.capacity) {
        diag("blk: exceeded partition definition list size of %d\n", table.capacity);
        return;
    }
    blk_partition &p = table.entries[table.count];
    // A copy that cannot be made leaves its pointer null: the record is
    // counted but not in use, so it is never found.
    p.name = strdup(name);
    p.kernel_name = strdup(kernel_name);
    p.blocks = blocks;
    p.min_discard_size = kMinDiscard;
    p.max_discard_size = kMaxDiscard;
    p.size = blocks * 1024;
    p.io_buffer_size = p.size < kMaxIoBlock ? static_cast<uint32_t>(p.size) : kMaxIoBlock;
    // A partition listed with 0 blocks has an I/O block of 0: kept, never
    // divided by, and refused when a handle is opened on it.
    if (p.io_buffer_size && p.size % p.io_buffer_size)
        diag("blk: partition \"%s\" size %llu not a multiple of io_buffer_size %u\n", name,
             static_cast<unsigned long long>(p.size), p.io_buffer_size);
    table.count++;
}

int table_count() { return table.count; }

blk_partition *table_record(int index)
{
    return table.entries && index >= 0 && index < table.capacity ? &table.entries[index] : nullptr;
}

}  // namespace varnel

using namespace varnel;

extern "C" VARNEL_API blk_partition *blk_find_partition_by_name(const char *name)
{
    if (!table.entries || !name)
        return nullptr;
    for (int i = 0; i < table.capacity; i++) {
        blk_partition &p = table.entries[i];
        if (in_use(p) && std::strcmp(p.name, name) == 0)
            return &p;
    }
    return nullptr;
}
