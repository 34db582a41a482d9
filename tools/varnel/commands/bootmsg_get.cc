// SPDX-License-Identifier: Apache-2.0
// varnel bootmsg get [--json] [--raw FILE]
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "devices/boot_record.h"
#include "devices/image_mode.h"
#include "files/output_file.h"
#include "output/json.h"

namespace varnel::tool {

int run_bootmsg_get(const Invocation &invocation)
{
    ImageMode images(invocation.images);
    images.open("", false, false);
    std::optional<OutputFile> raw;
    if (invocation.raw_file)
        raw.emplace(*invocation.raw_file);
    images.enter({});
    require_misc();
    std::string record = read_record();
    if (raw)
        raw->write(record);
    // Standard output is the record's alone.
    if (raw && raw->is_standard_output())
        return 0;

    std::string command = boot_command_in(record);
    if (invocation.json) {
        print_json({{"command", command}, {"erased", record_erased(record)}}, -1);
    } else {
        std::fwrite(command.data(), 1, command.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}

}  // namespace varnel::tool
