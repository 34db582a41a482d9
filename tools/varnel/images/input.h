// SPDX-License-Identifier: Apache-2.0
// The bytes of one input, read once from its start: what the sparse parser
// reads, from a file, a pipe, or (in the fuzzer) memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel::tool {

class Input {
public:
    virtual ~Input() = default;

    // What the messages call it: its path, or "standard input".
    virtual const std::string &name() const = 0;
    // The next `length` bytes into `buffer`, fewer only where the input
    // ends; 0 at its end. Throws Failure.
    virtual size_t read(void *buffer, size_t length) = 0;
    // Passes over the next `length` bytes without handing them out (a file
    // seeks past them); how many there were, fewer only where the input
    // ends. Throws Failure.
    virtual uint64_t skip(uint64_t length) = 0;
};

}  // namespace varnel::tool
