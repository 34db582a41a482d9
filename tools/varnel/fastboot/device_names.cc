// SPDX-License-Identifier: Apache-2.0
#include "fastboot/device_names.h"

#include <cstdio>
#include <optional>

#include "devices/kernel_parameters.h"
#include "failure.h"
#include "fastboot/protocol.h"
#include "files/input_file.h"
#include "output/terminal_text.h"

namespace varnel::tool::fastboot {
namespace {

// The first line of a small file of the machine's, its trailing spaces
// left out (DMI pads its strings); nullopt where there is none.
std::optional<std::string> first_line(const char *path)
{
    std::string text;
    try {
        text = read_small_file(path, 4096);
    } catch (const Failure &) {
        return std::nullopt;
    }
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// `variable`'s name: the one given, the kernel's, the machine's file's
// (its first line, cut to `file_length` bytes), or `otherwise`.
std::string name_of(const std::string &variable, const std::optional<std::string> &given,
                    const std::vector<std::string> &keys, const char *file, size_t file_length,
                    const char *otherwise)
{
    if (given)
        return *given;
    auto refusal = [&](const std::string &value) { return name_refusal(variable, value); };
    if (std::optional<KernelParameter> parameter = kernel_parameter(keys, refusal))
        return parameter->value;
    if (std::optional<std::string> line = first_line(file)) {
        *line = line->substr(0, file_length);
        if (line->empty())
            return otherwise;
        const std::string why = refusal(*line);
        if (why.empty())
            return *line;
        std::fprintf(stderr, "varnel: warning: %s is not taken as the %s: %s\n", file,
                     variable.c_str(), why.c_str());
    }
    return otherwise;
}

}  // namespace

std::string name_refusal(const std::string &variable, const std::string &value)
{
    const size_t most = kLongestText - variable.size() - 1;
    if (value.empty())
        return "it is empty";
    for (char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "0x%02x", byte);
            std::string why = "'";
            why += escaped(value);
            why += "' holds the byte ";
            why += hex;
            why += ", where a name is printable ASCII, answered as it is";
            return why;
        }
    }
    if (value.size() > most)
        return "'" + value + "' is " + std::to_string(value.size()) + " bytes, more than the " +
               std::to_string(most) + " that getvar all's line " + variable +
               ":VALUE has room for in a response of " + std::to_string(kLongestResponse) +
               " bytes";
    return "";
}

DeviceNames device_names(const Invocation &invocation)
{
    DeviceNames names;
    names.product =
        name_of("product", invocation.product, {"androidboot.product", "androidboot.device"},
                "/sys/class/dmi/id/product_name", std::string::npos, "linux");
    // The machine id is 32 hexadecimal digits: its first 16 tell machines
    // apart as well, as a serial number's length goes.
    names.serialno = name_of("serialno", invocation.serialno, {"androidboot.serialno"},
                             "/etc/machine-id", 16, "0");
    return names;
}

}  // namespace varnel::tool::fastboot
