// SPDX-License-Identifier: Apache-2.0
#include "logical/message_text.h"

#include <cstdio>

#include "output/terminal_text.h"

namespace varnel::tool::logical {

// Builds the quoted names and hexadecimal numbers for messages: a name goes through escaped()
// before its quotes are added, a number through snprintf.
std::string quoted(std::string_view name)
{
    std::string text = "\"";
    text += escaped(name);
    text += '"';
    return text;
}

std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

}  // namespace varnel::tool::logical
