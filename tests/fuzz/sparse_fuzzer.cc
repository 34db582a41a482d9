// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the Android sparse parser, as a file or a pipe
// would, twice: once reading every byte with the CRC32 computed, as a write
// from a stream does, and once passing over the data, as the walk through a
// file before writing does. Whatever it accepts must be consistent, and the
// two passes must agree. Both again as a download is read, where a piece
// may lack its last DONT_CARE: that reading accepts all the other does,
// alike, and beyond it only an input that ends one chunk short, at a
// chunk's end, with the rest of the image left open.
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
using varnel::tool::sparse::Ending;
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
    uint64_t image_size = 0;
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

Outcome parse(const uint8_t *data, size_t size, bool read_all, Ending ending)
{
    static unsigned char buffer[65536];
    Outcome outcome;
    MemoryInput input(data, size);
    try {
        Parser parser(input, read_all, ending);
        outcome.image_size = parser.image_size();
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

// The walk checks all but the CRC32: what the read accepts, it accepts
// with the same extents; what it refuses, the read refuses for the same
// reason, or for a CRC32 chunk before it.
void check_passes_agree(const Outcome &read, const Outcome &walked)
{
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
}

// What a download's reading accepts beyond the other's: an input that ends
// where the other finds one chunk missing, at the input's end, read as the
// same extents and one DONT_CARE to the image's end.
void check_left_out_dont_care(const Outcome &whole, const Outcome &received, size_t size)
{
    if (whole.accepted) {
        if (!received.accepted || received.extents.size() != whole.extents.size())
            __builtin_trap();
        for (size_t i = 0; i < whole.extents.size(); i++) {
            if (!same(whole.extents[i], received.extents[i]))
                __builtin_trap();
        }
        return;
    }
    if (!received.accepted)
        return;
    const std::string at = kName + " at offset " + std::to_string(size) + ": the input ends after ";
    if (whole.failure.rfind(at, 0) != 0)
        __builtin_trap();
    const char *counts = whole.failure.c_str() + at.size();
    char *end = nullptr;
    const unsigned long long chunks = std::strtoull(counts, &end, 10);
    const std::string rest = " of total_chunks " + std::to_string(chunks + 1) + " chunks";
    if (end == counts || rest != end)
        __builtin_trap();
    if (received.extents.size() != whole.extents.size() + 1)
        __builtin_trap();
    for (size_t i = 0; i < whole.extents.size(); i++) {
        if (!same(whole.extents[i], received.extents[i]))
            __builtin_trap();
    }
    const Extent &last = received.extents.back();
    if (last.kind != Extent::Kind::kDontCare || last.offset + last.length != received.image_size)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Outcome read = parse(data, size, true, Ending::kWhole);
    Outcome walked = parse(data, size, false, Ending::kWhole);
    check_passes_agree(read, walked);
    Outcome received_read = parse(data, size, true, Ending::kLastDontCareLeftOut);
    Outcome received_walked = parse(data, size, false, Ending::kLastDontCareLeftOut);
    check_passes_agree(received_read, received_walked);
    check_left_out_dont_care(read, received_read, size);
    check_left_out_dont_care(walked, received_walked, size);
    return 0;
}
