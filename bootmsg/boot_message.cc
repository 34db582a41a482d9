// SPDX-License-Identifier: Apache-2.0
// The boot message record, kept in "misc" at the start of its second page.
#include <cerrno>
#include <cstring>

#include "io/blocks.h"
#include "platform/android_log.h"
#include "varnel.h"

namespace {

constexpr char kMisc[] = "misc";
constexpr unsigned kRecordSize = VARNEL_BOOT_MESSAGE_SIZE;
// The bootloader lays "misc" out in pages; the record is on the second.
constexpr unsigned kPages = 3;

#define LOG_ERROR(...)                                                                             \
    __android_log_buf_print(VARNEL_LOG_BUF_SYSTEM, VARNEL_LOG_ERROR, nullptr, __VA_ARGS__)
#define LOG_INFO(...)                                                                              \
    __android_log_buf_print(VARNEL_LOG_BUF_SYSTEM, VARNEL_LOG_INFO, nullptr, __VA_ARGS__)

struct Misc {
    blk_partition *partition;
    uint32_t page_size;
    uint32_t io_size;
};

// Finds "misc" in a fresh scan of the partitions.
bool find_misc(Misc *misc)
{
    devutils_scan_partitions();
    misc->partition = devutils_find_partition_by_name(kMisc);
    if (!misc->partition ||
        devutils_partition_info(misc->partition, nullptr, &misc->io_size, &misc->page_size) != 0) {
        LOG_ERROR("Can't find %s\n", kMisc);
        return false;
    }
    return true;
}

// Reads the first `length` bytes of "misc" into a block of their own: an
// empty block, once the failure is logged, when that cannot be done.
varnel::Block read_misc(const Misc &misc, unsigned length)
{
    blk_handle *handle = devutils_read_partition(misc.partition);
    if (!handle) {
        LOG_ERROR("Can't open %s\n(%s)\n", kMisc, strerror(errno));
        return {};
    }
    varnel::Block image = varnel::Block::take(length);
    if (!image || devutils_read_data(handle, image.get(), static_cast<int>(length)) !=
                      static_cast<int>(length)) {
        LOG_ERROR("Can't read %s\n(%s)\n", kMisc, strerror(errno));
        devutils_read_close(handle);
        return {};
    }
    devutils_read_close(handle);
    return image;
}

}  // namespace

extern "C" VARNEL_API int get_bootloader_message(void *record)
{
    if (!record) {
        errno = EINVAL;
        return -1;
    }
    Misc misc;
    if (!find_misc(&misc))
        return -1;
    varnel::Block image = read_misc(misc, kPages * misc.page_size);
    if (!image)
        return -1;
    std::memcpy(record, image.get() + misc.page_size, kRecordSize);
    return 0;
}

extern "C" VARNEL_API int set_bootloader_message(const void *record)
{
    if (!record) {
        errno = EINVAL;
        return -1;
    }
    Misc misc;
    if (!find_misc(&misc))
        return -1;
    // The whole first I/O block is read and written back, not just the three
    // pages: the write-back covers a whole block, and whatever else the
    // device keeps in it must survive. A "misc" of fewer than three pages is
    // too small to hold the record and fails to read.
    unsigned length = kPages * misc.page_size;
    if (misc.io_size > length)
        length = misc.io_size;
    varnel::Block image = read_misc(misc, length);
    if (!image)
        return -1;
    std::memcpy(image.get() + misc.page_size, record, kRecordSize);

    blk_handle *handle = devutils_write_partition(misc.partition);
    if (!handle) {
        LOG_ERROR("Can't open %s\n(%s)\n", kMisc, strerror(errno));
        return -1;
    }
    if (devutils_write_data(handle, image.get(), length) != static_cast<int>(length)) {
        LOG_ERROR("Can't write %s\n(%s)\n", kMisc, strerror(errno));
        devutils_write_close(handle);
        return -1;
    }
    if (devutils_write_close(handle) != 0) {
        LOG_ERROR("Can't finish %s\n(%s)\n", kMisc, strerror(errno));
        return -1;
    }

    // The command is the record's leading text; an erased record (0xFF)
    // has none. It is logged from a terminated copy, never read past the
    // record.
    const auto *bytes = static_cast<const unsigned char *>(record);
    char command[kRecordSize + 1] = {};
    if (bytes[0] != 0xFF)
        std::memcpy(command, bytes, strnlen(reinterpret_cast<const char *>(bytes), kRecordSize));
    LOG_INFO("Set boot command \"%s\"\n", command);
    return 0;
}
