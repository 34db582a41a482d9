// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the Android sparse parser, as a file or a pipe
// would, twice: once reading every byte with the CRC32 computed, as a write
// from a stream does, and once passing over the data, as the walk through a
// file before writing does. Whatever it accepts must be consistent, and the
// two passes must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure.h"
#include "images/input.h"
#include "images/sparse_parser.h"

namespace {

using varnel::tool::Extent;
using varnel::tool::Failure;
using varnel::tool::Input;
using varnel::tool::sparse::Parser;

const std::string kName = "fuzz input";

class MemoryInput : public Input {
public:
    MemoryInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    const std::string &name() const override { return kName; }
    size_t read(void *buffer, size_t length) override
    {
        size_t n = length < size_ - at_ ? length : size_ - at_;
        // An empty input has no bytes to copy from.
        if (n != 0)
            std::memcpy(buffer, data_ + at_, n);
        at_ += n;
        return n;
    }
    uint64_t skip(uint64_t length) override
    {
        uint64_t n = length < size_ - at_ ? length : size_ - at_;
        at_ += n;
        return n;
    }
    size_t at() const { return at_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

struct Outcome {
    bool accepted = false;
    std::string failure;
    std::vector<Extent> extents;
};

// A failure names the input and an offset inside it (or just past its end,
// where it ended too soon).
void check_failure(const Failure &failure, size_t size)
{
    std::string text = failure.what();
    std::string prefix = kName + " at offset ";
    if (text.rfind(prefix, 0) != 0)
        __builtin_trap();
    uint64_t offset = std::strtoull(text.c_str() + prefix.size(), nullptr, 10);
    if (offset > size)
        __builtin_trap();
}

Outcome parse(const uint8_t *data, size_t size, bool read_all)
{
    static unsigned char buffer[65536];
    Outcome outcome;
    MemoryInput input(data, size);
    try {
        Parser parser(input, read_all);
        uint64_t end = 0;
        Extent extent;
        while (parser.next(&extent)) {
            if (extent.offset != end || extent.length == 0 ||
                extent.length > parser.image_size() - end)
                __builtin_trap();
            end += extent.length;
            outcome.extents.push_back(extent);
            if (extent.kind != Extent::Kind::kData) {
                if (parser.read_data(buffer, sizeof(buffer)) != 0)
                    __builtin_trap();
                continue;
            }
            if (!read_all) {
                parser.skip_data();
                continue;
            }
            // A FILL may stand for terabytes: its first bytes are enough,
            // and the next call passes over the rest.
            const uint64_t most = 4 * sizeof(buffer);
            uint64_t got = 0;
            while (got < most) {
                size_t n = parser.read_data(buffer, sizeof(buffer) - got % 7);
                if (n == 0)
                    break;
                if (n > sizeof(buffer))
                    __builtin_trap();
                got += n;
            }
            if (got > extent.length || (got < extent.length && got < most))
                __builtin_trap();
        }
        if (end != parser.image_size() || parser.input_read() != input.at() || input.at() != size)
            __builtin_trap();
        parser.finish();
        outcome.accepted = true;
    } catch (const Failure &failure) {
        check_failure(failure, size);
        outcome.failure = failure.what();
    } catch (const std::logic_error &) {
        __builtin_trap();
    }
    return outcome;
}

bool same(const Extent &a, const Extent &b)
{
    return a.kind == b.kind && a.offset == b.offset && a.length == b.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Outcome read = parse(data, size, true);
    Outcome walked = parse(data, size, false);
    // The walk checks all but the CRC32: what the read accepts, it accepts
    // with the same extents; what it refuses, the read refuses for the same
    // reason, or for a CRC32 chunk before it.
    if (read.accepted && !walked.accepted)
        __builtin_trap();
    if (!walked.accepted && walked.failure != read.failure &&
        read.failure.find("a CRC32 chunk says") == std::string::npos)
        __builtin_trap();
    if (read.accepted && read.extents.size() != walked.extents.size())
        __builtin_trap();
    size_t n = std::min(read.extents.size(), walked.extents.size());
    for (size_t i = 0; i < n; i++) {
        if (!same(read.extents[i], walked.extents[i]))
            __builtin_trap();
    }
    return 0;
}
