// SPDX-License-Identifier: Apache-2.0
#include "output/json.h"

#include <cstdio>
#include <string>

namespace varnel::tool {

void print_json(const nlohmann::ordered_json &value, int indent)
{
    // Names and records are the device's bytes, which need not be UTF-8:
    // such bytes are shown replaced rather than refused.
    std::string text =
        value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) /
           1000;
}

}  // namespace varnel::tool
