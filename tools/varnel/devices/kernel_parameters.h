// SPDX-License-Identifier: Apache-2.0
// The parameters the machine's boot loader gave the kernel, as the kernel
// shows them: /proc/bootconfig (key = "value" lines) and /proc/cmdline
// (key=value words). Each is the boot loader's text, read as it is: never
// trusted to be short, printable or well formed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::tool {

// Every value `key` has in the text of /proc/bootconfig, as the kernel
// writes it: one line for each key, "key = " and its values, each quoted
// with '"' (with '\'' where the value holds a '"'), ", " between them. An
// array gives each of its values. Reading stops at the first line that is
// not written so, as the text past it cannot be told apart.
std::vector<std::string> bootconfig_values(std::string_view text, std::string_view key);

// Every value `key` has in a kernel command line, its words split as the
// kernel splits them: at spaces outside double quotes, a word's quotes
// around its value (key="a b") and around the whole word ("key=a b") not
// the value's. A word "key" with no '=' has no value.
std::vector<std::string> command_line_values(std::string_view text, std::string_view key);

// A parameter's value and where it was found, for messages:
// "androidboot.product in /proc/cmdline".
struct KernelParameter {
    std::string value;
    std::string found;
};

// A file of parameters, and which of the two texts it holds.
struct ParameterFile {
    std::string path;
    bool bootconfig;  // else a command line
};
// The machine's: /proc/bootconfig, then /proc/cmdline (a kernel that takes
// a bootconfig has the boot loader's androidboot.* parameters there).
std::vector<ParameterFile> machine_parameter_files();

// The value of the first of `keys` that the first of `files` gives, then
// the first that the next gives, each file read up to 64 KiB (one that is
// missing has none). A value is taken only where `refusal` (the value)
// returns "": one that is given twice otherwise, or is refused, is passed
// over with a warning on standard error that says why.
std::optional<KernelParameter>
kernel_parameter(const std::vector<std::string> &keys,
                 const std::function<std::string(const std::string &)> &refusal,
                 const std::vector<ParameterFile> &files = machine_parameter_files());

}  // namespace varnel::tool
