// SPDX-License-Identifier: Apache-2.0
#include "devices/boot_record.h"

#include <cstring>
#include <vector>

#include "devices/listing.h"
#include "failure.h"

namespace varnel::tool {

// As the library logs it: an erased record holds no command.
bool record_erased(const std::string &record)
{
    return static_cast<unsigned char>(record[0]) == 0xFF;
}

std::string boot_command_in(const std::string &record)
{
    if (record_erased(record))
        return "";
    return record.substr(0, strnlen(record.data(), record.size()));
}

void require_misc()
{
    // Read by the library's rules but without a scan: the library's own
    // operation scans anyway, and each scan repeats its warnings.
    std::vector<ListedPartition> listed = parse_listing(read_listing());
    if (listed.size() > kMostPartitions)
        listed.resize(kMostPartitions);
    for (const ListedPartition &line : listed) {
        if (line.name == kMisc)
            return;
    }
    throw Failure(std::string("no partition named ") + kMisc);
}

std::string read_record()
{
    std::string record(kRecordSize, '\0');
    if (get_bootloader_message(record.data()) != 0)
        throw Failure(with_errno("cannot read the boot message from misc"));
    return record;
}

void write_record(const std::string &record)
{
    if (set_bootloader_message(record.data()) != 0)
        throw Failure(with_errno("cannot write the boot message to misc"));
}

}  // namespace varnel::tool
