// SPDX-License-Identifier: Apache-2.0
#include "devices/kernel_parameters.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "failure.h"
#include "files/input_file.h"
#include "output/terminal_text.h"

namespace varnel::tool {
namespace {

// More than either file holds on any kernel (a bootconfig is at most
// 32 KiB, a command line a few KiB): what is longer is not the kernel's.
constexpr size_t kLongestFile = 64 * 1024;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text of `path`; nullopt where there is none (a kernel without
// bootconfig has no /proc/bootconfig), with a warning where it cannot be
// read or is longer than any kernel writes.
std::optional<std::string> kernel_file(const std::string &path)
{
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return std::nullopt;
    std::string text;
    try {
        text = read_small_file(path, kLongestFile);
    } catch (const Failure &failure) {
        std::fprintf(stderr, "varnel: warning: %s: nothing in it is taken\n", failure.what());
        return std::nullopt;
    }
    if (text.size() > kLongestFile) {
        std::fprintf(stderr,
                     "varnel: warning: %s holds more than %zu KiB, which no kernel writes: "
                     "nothing in it is taken\n",
                     path.c_str(), kLongestFile / 1024);
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::vector<std::string> bootconfig_values(std::string_view text, std::string_view key)
{
    std::vector<std::string> values;
    constexpr std::string_view kEquals = " = ";
    size_t at = 0;
    while (at < text.size()) {
        const size_t line_end = text.find('\n', at);
        // Newer kernels add the boot loader's command line after the keys,
        // in comment lines.
        if (text[at] == '#') {
            if (line_end == std::string_view::npos)
                break;
            at = line_end + 1;
            continue;
        }
        const size_t equals = text.find(kEquals, at);
        if (equals == std::string_view::npos || equals > line_end)
            break;
        const bool wanted = text.substr(at, equals - at) == key;
        at = equals + kEquals.size();
        std::vector<std::string> found;
        bool well_formed = false;
        while (at < text.size()) {
            const char quote = text[at];
            if (quote != '"' && quote != '\'')
                break;
            const size_t close = text.find(quote, at + 1);
            if (close == std::string_view::npos)
                break;
            found.emplace_back(text.substr(at + 1, close - at - 1));
            at = close + 1;
            if (text.substr(at, 2) == ", ") {
                at += 2;
                continue;
            }
            if (at == text.size() || text[at] == '\n') {
                at += at < text.size() ? 1 : 0;
                well_formed = true;
            }
            break;
        }
        if (!well_formed)
            break;
        if (wanted)
            values.insert(values.end(), found.begin(), found.end());
    }
    return values;
}

std::vector<std::string> command_line_values(std::string_view text, std::string_view key)
{
    std::vector<std::string> values;
    size_t at = 0;
    for (;;) {
        while (at < text.size() && is_space(text[at]))
            at++;
        if (at == text.size())
            break;
        // A word may be quoted whole, from its first byte.
        const bool quoted = text[at] == '"';
        if (quoted)
            at++;
        bool in_quote = quoted;
        const size_t start = at;
        size_t equals = std::string_view::npos;
        size_t end = at;
        for (; end < text.size(); end++) {
            if (is_space(text[end]) && !in_quote)
                break;
            if (equals == std::string_view::npos && text[end] == '=')
                equals = end;
            if (text[end] == '"')
                in_quote = !in_quote;
        }
        std::string_view word = text.substr(start, end - start);
        at = end;
        if (equals == std::string_view::npos)
            continue;
        const size_t split = equals - start;
        std::string_view value = word.substr(split + 1);
        bool trim_end = quoted;
        if (!value.empty() && value.front() == '"') {
            value.remove_prefix(1);
            trim_end = true;
        }
        if (trim_end && !value.empty() && value.back() == '"')
            value.remove_suffix(1);
        if (word.substr(0, split) == key)
            values.emplace_back(value);
    }
    return values;
}

std::vector<ParameterFile> machine_parameter_files()
{
    return {{"/proc/bootconfig", true}, {"/proc/cmdline", false}};
}

std::optional<KernelParameter>
kernel_parameter(const std::vector<std::string> &keys,
                 const std::function<std::string(const std::string &)> &refusal,
                 const std::vector<ParameterFile> &files)
{
    for (const ParameterFile &file : files) {
        const std::optional<std::string> text = kernel_file(file.path);
        if (!text)
            continue;
        for (const std::string &key : keys) {
            const std::vector<std::string> values =
                file.bootconfig ? bootconfig_values(*text, key) : command_line_values(*text, key);
            if (values.empty())
                continue;
            const std::string found = key + " in " + file.path;
            std::string why;
            for (const std::string &value : values) {
                if (value != values[0])
                    why = "it is given more than once, as '" + escaped(values[0]) + "' and '" +
                          escaped(value) + "'";
            }
            if (why.empty())
                why = refusal(values[0]);
            if (why.empty())
                return KernelParameter{values[0], found};
            std::fprintf(stderr, "varnel: warning: %s is not taken: %s\n", found.c_str(),
                         why.c_str());
        }
    }
    return std::nullopt;
}

}  // namespace varnel::tool
