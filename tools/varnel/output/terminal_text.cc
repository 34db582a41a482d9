// SPDX-License-Identifier: Apache-2.0
#include "output/terminal_text.h"

#include <unistd.h>

#include <cstdint>

#include "base/errno_guard.h"

namespace varnel::tool {
namespace {

// The length of the valid UTF-8 sequence at `at` that encodes no control
// character, or 0.
size_t printable_sequence(std::string_view text, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (lead >= 0xF5 || length == 0 || at + length > text.size())
        return 0;
    uint32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8; U+0080 to U+009F are the
    // C1 controls, which some terminals obey.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        code <= 0x9F)
        return 0;
    return length;
}

}  // namespace

std::string escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
            at++;
            continue;
        }
        if (size_t length = c >= 0x80 ? printable_sequence(text, at) : 0) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        out += '\\';
        if (c == '\\')
            out += '\\';
        else if (c == '\n')
            out += 'n';
        else if (c == '\t')
            out += 't';
        else if (c == '\r')
            out += 'r';
        else {
            out += 'x';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        at++;
    }
    return out;
}

std::string for_stream(std::string_view text, FILE *stream)
{
    // Messages are made of errno's cause and a name together: isatty,
    // answering no, must not leave its ENOTTY there.
    ErrnoGuard keep;
    if (isatty(fileno(stream)))
        return escaped(text);
    return std::string(text);
}

}  // namespace varnel::tool
