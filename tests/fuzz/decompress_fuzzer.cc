// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes, as a file's, to the decompressing input: what
// begins as gzip, xz, zstd, bzip2 or lz4 is read to its end twice, once in
// large reads and once in a jumble of peeks, small reads and skips, as the
// sources mix them. The decompressors are the libraries'; what is the
// tool's own is the framing around them (streams one after another, zeros
// after the last, skippable frames first, lz4's legacy blocks), the sizes
// read from an xz file's end and zstd's frame headers, and the bookkeeping.
// The two passes must agree on every byte and on whether the stream is
// sound, every refusal must be a Failure that names the file, no more of
// the file may be counted read than it holds, and a stream read whole must
// hold the size it said.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "images/decompressed_input.h"
#include "images/fd_input.h"

namespace {

using varnel::tool::DecompressedInput;
using varnel::tool::Failure;
using varnel::tool::FdInput;

// A decompressed stream is followed this far and no further: a few bytes
// of xz or bzip2 can hold gigabytes of zeros.
constexpr size_t kMostOut = 4 << 20;

struct Pass {
    std::vector<unsigned char> bytes;
    bool failed = false;
};

// The file the input reads, made once and refilled for every input.
int file_fd()
{
    static const int fd = memfd_create("decompress-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        __builtin_trap();
    return fd;
}

std::string file_path() { return "/proc/self/fd/" + std::to_string(file_fd()); }

void check_failure(const Failure &failure, const std::string &path)
{
    const std::string expected = "cannot decompress " + path + " (";
    if (std::string_view(failure.what()).substr(0, expected.size()) != expected)
        __builtin_trap();
}

// A small generator of the second pass's steps, the same for each input of
// one size.
class Steps {
public:
    explicit Steps(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15u + 1) {}
    uint32_t next(uint32_t below)
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ % below);
    }

private:
    uint64_t state_;
};

// The first pass: reads of 64 KiB until the end, a failure, or kMostOut.
Pass read_whole(DecompressedInput &input)
{
    Pass pass;
    try {
        unsigned char chunk[64 * 1024];
        while (pass.bytes.size() < kMostOut) {
            const size_t n = input.read(chunk, sizeof(chunk));
            if (n == 0)
                break;
            pass.bytes.insert(pass.bytes.end(), chunk, chunk + n);
        }
    } catch (const Failure &failure) {
        check_failure(failure, input.name());
        pass.failed = true;
    }
    return pass;
}

// The second pass, against the first's bytes: what it reads must be
// theirs, what it peeks what it reads next, and it must end, or fail,
// where they did. A failure may come a read later or sooner than in the
// first pass, as the bytes the failing read held are never handed out.
void read_mixed(DecompressedInput &input, const Pass &first, uint64_t seed)
{
    Steps steps(seed);
    size_t at = 0;
    bool failed = false;
    try {
        unsigned char chunk[4096];
        while (at < kMostOut) {
            const uint32_t kind = steps.next(3);
            const size_t length = 1 + steps.next(kind == 0 ? DecompressedInput::kPeekMost : 4096);
            size_t n;
            if (kind == 0) {
                n = input.peek(chunk, length);
                unsigned char again[DecompressedInput::kPeekMost];
                if (input.peek(again, length) != n || std::memcmp(again, chunk, n) != 0)
                    __builtin_trap();
                if (input.read(again, n) != n || std::memcmp(again, chunk, n) != 0)
                    __builtin_trap();
            } else if (kind == 1) {
                n = input.read(chunk, length);
            } else {
                n = static_cast<size_t>(input.skip(length));
                at += n;
                if (n < length)
                    break;
                continue;
            }
            for (size_t i = 0; i < n && at + i < first.bytes.size(); i++) {
                if (chunk[i] != first.bytes[at + i])
                    __builtin_trap();
            }
            at += n;
            if (n < length)
                break;
        }
    } catch (const Failure &failure) {
        check_failure(failure, input.name());
        failed = true;
    }
    const bool capped = first.bytes.size() >= kMostOut || at >= kMostOut;
    if (capped)
        return;
    if (failed != first.failed)
        __builtin_trap();
    if (!failed && at != first.bytes.size())
        __builtin_trap();
}

// The input over the file, decompressing; nullopt where the file's first
// bytes are no compressor's or its stream cannot even begin.
std::unique_ptr<DecompressedInput> open_input(const std::string &path, bool &failed)
{
    std::unique_ptr<FdInput> file = FdInput::open(path);
    std::optional<DecompressedInput::Format> format;
    try {
        format = DecompressedInput::recognise(*file);
    } catch (const Failure &failure) {
        // A compression refused by its first bytes alone (lzop).
        if (std::string_view(failure.what()).substr(0, path.size() + 2) != path + ": ")
            __builtin_trap();
        failed = true;
        return nullptr;
    }
    if (!format)
        return nullptr;
    try {
        return std::make_unique<DecompressedInput>(std::move(file), *format);
    } catch (const Failure &failure) {
        check_failure(failure, path);
        failed = true;
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = file_fd();
    if (ftruncate(fd, 0) != 0 ||
        (size != 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        __builtin_trap();
    const std::string path = file_path();
    try {
        bool failed_first = false, failed_second = false;
        std::unique_ptr<DecompressedInput> first = open_input(path, failed_first);
        if (!first) {
            // Recognised or not, started or not: the same the second time.
            open_input(path, failed_second);
            if (failed_second != failed_first)
                __builtin_trap();
            return 0;
        }
        const Pass whole = read_whole(*first);
        if (first->consumed() > size)
            __builtin_trap();
        if (!whole.failed && whole.bytes.size() < kMostOut && first->stated_size() &&
            *first->stated_size() != whole.bytes.size())
            __builtin_trap();
        std::unique_ptr<DecompressedInput> second = open_input(path, failed_second);
        if (!second)
            __builtin_trap();
        read_mixed(*second, whole, size);
        if (second->consumed() > size)
            __builtin_trap();
    } catch (const std::exception &) {
        // Anything but the refusal of a stream is the tool's own fault.
        __builtin_trap();
    }
    return 0;
}
