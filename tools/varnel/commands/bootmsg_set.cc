// SPDX-License-Identifier: Apache-2.0
// varnel bootmsg set (--command TEXT | --raw FILE), and bootmsg clear
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "devices/boot_record.h"
#include "devices/image_mode.h"
#include "failure.h"
#include "files/input_file.h"

namespace varnel::tool {

int run_bootmsg_set(const Invocation &invocation)
{
    // Everything the record is made from is read before anything is
    // written.
    std::string record(kRecordSize, '\0');
    if (invocation.raw_file) {
        record = read_small_file(*invocation.raw_file, kRecordSize);
        if (record.size() != kRecordSize) {
            std::string size = record.size() > kRecordSize
                                   ? "more than " + std::to_string(kRecordSize)
                                   : std::to_string(record.size());
            throw Failure(input_name(*invocation.raw_file) + " is " + size +
                          " bytes; a boot message record is exactly " +
                          std::to_string(kRecordSize));
        }
    }
    ImageMode images(invocation.images);
    images.open(kMisc, true, true);
    images.enter({});
    require_misc();

    if (invocation.boot_command) {
        record = read_record();
        std::string old_command = boot_command_in(record);
        std::memset(record.data(), 0, old_command.size());
        const std::string &command = *invocation.boot_command;
        std::memcpy(record.data(), command.c_str(), command.size() + 1);
    }
    write_record(record);
    return 0;
}

}  // namespace varnel::tool
