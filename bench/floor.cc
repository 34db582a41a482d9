// SPDX-License-Identifier: Apache-2.0
// The floor of each access pattern the library is measured on: the bare
// system calls of the transfer, with nothing around them. Prints the seconds
// the transfers took.
//
//   varnel-floor read DEVICE BYTES      512 KiB buffered reads
//   varnel-floor write DEVICE BYTES SEED [WRITERS [RUN EVERY]]
//                                       512 KiB synchronous writes of the
//                                       pattern SEED, each read back with
//                                       direct I/O; by WRITERS threads at
//                                       once, the blocks shared out in
//                                       turn; only in runs of RUN bytes
//                                       every EVERY bytes, BYTES of them in
//                                       all, as an image with holes has its
//                                       data
//   varnel-floor zeros DEVICE SIZE WRITERS RUN EVERY
//                                       the holes of an image of SIZE bytes
//                                       that holds data in runs of RUN
//                                       bytes every EVERY bytes, in pieces
//                                       of 16 MiB: each discarded
//                                       (BLKDISCARD) and read back with
//                                       direct I/O, by WRITERS threads at
//                                       once, the pieces shared out in turn
//   varnel-floor image DEVICE SIZE SEED WRITERS RUN EVERY
//                                       the same image whole, its pieces in
//                                       order shared out in turn: the data
//                                       in 512 KiB blocks as write does,
//                                       the holes as zeros does
//   varnel-floor message DEVICE COUNT   per message: one 512 KiB read, one
//                                       synchronous write and one direct
//                                       read-back of the first block
//   varnel-floor message-write DEVICE COUNT
//                                       per message: the write and the
//                                       read-back alone
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr size_t kBlock = 524288;
// The tool's discards and its read-backs of them come in pieces of this
// size.
constexpr size_t kZeroPiece = 16 << 20;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "varnel-floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int open_or_fail(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        fail(path);
    return fd;
}

// Aligned for direct I/O, and touched, so that no page fault lands in the
// timed transfers.
uint8_t *buffer(size_t length)
{
    void *p = nullptr;
    if (posix_memalign(&p, 4096, length) != 0)
        fail("posix_memalign");
    std::memset(p, 0, length);
    return static_cast<uint8_t *>(p);
}

void transfer(ssize_t n, const char *what)
{
    if (n != static_cast<ssize_t>(kBlock)) {
        if (n >= 0)
            errno = EIO;
        fail(what);
    }
}

double stream_read(const char *device, uint64_t bytes)
{
    uint8_t *into = buffer(kBlock);
    double start = bench_now();
    int fd = open_or_fail(device, O_RDONLY);
    for (uint64_t at = 0; at < bytes; at += kBlock)
        transfer(pread(fd, into, kBlock, static_cast<off_t>(at)), "pread");
    close(fd);
    return bench_now() - start;
}

// The library's writer hands it 1 MiB at a time: the same bytes go to the
// same blocks here.
double stream_write(const char *device, uint64_t bytes, uint64_t seed)
{
    uint8_t *data = buffer(2 * kBlock);
    bench_fill_pattern(data, 2 * kBlock, seed);
    uint8_t *back = buffer(kBlock);
    double start = bench_now();
    int fd = open_or_fail(device, O_RDWR | O_DSYNC);
    int direct = open_or_fail(device, O_RDONLY | O_DIRECT);
    for (uint64_t at = 0; at < bytes; at += kBlock) {
        transfer(pwrite(fd, data + at % (2 * kBlock), kBlock, static_cast<off_t>(at)), "pwrite");
        transfer(pread(direct, back, kBlock, static_cast<off_t>(at)), "pread (direct)");
    }
    close(direct);
    close(fd);
    return bench_now() - start;
}

// One piece of an image with holes: a block of data, or a piece of a hole.
struct Piece {
    uint64_t at;
    uint64_t length;
    bool data;
};

// The pieces of an image of `size` bytes holding data in runs of `run`
// bytes every `every` bytes, in order: its data if `data`, its holes if
// `holes`.
std::vector<Piece> pieces_of(uint64_t size, uint64_t run, uint64_t every, bool data, bool holes)
{
    std::vector<Piece> pieces;
    for (uint64_t start = 0; start < size; start += every) {
        for (uint64_t at = start; data && at < start + run; at += kBlock)
            pieces.push_back({at, kBlock, true});
        for (uint64_t at = start + run; holes && at < start + every; at += kZeroPiece)
            pieces.push_back({at, std::min<uint64_t>(kZeroPiece, start + every - at), false});
    }
    return pieces;
}

// As the tool's writers go, each thread with descriptors of its own and the
// pieces shared out in turn (piece i to thread i mod `writers`), so that
// each thread's offsets only grow: a block of data written synchronously
// and read back direct, a piece of a hole discarded and read back direct,
// the bytes compared with zeros.
double image_write(const char *device, const std::vector<Piece> &pieces, uint64_t seed,
                   unsigned writers)
{
    uint64_t longest = kBlock;
    for (const Piece &piece : pieces)
        longest = std::max(longest, piece.length);
    std::vector<uint8_t *> data(writers), back(writers);
    for (unsigned t = 0; t < writers; t++) {
        data[t] = buffer(kBlock);
        bench_fill_pattern(data[t], kBlock, seed + t);
        back[t] = buffer(longest);
    }
    double start = bench_now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < writers; t++) {
        threads.emplace_back([&, t] {
            int fd = open_or_fail(device, O_RDWR | O_DSYNC);
            int direct = open_or_fail(device, O_RDONLY | O_DIRECT);
            for (size_t i = t; i < pieces.size(); i += writers) {
                const Piece &piece = pieces[i];
                const auto at = static_cast<off_t>(piece.at);
                if (piece.data) {
                    transfer(pwrite(fd, data[t], kBlock, at), "pwrite");
                    transfer(pread(direct, back[t], kBlock, at), "pread (direct)");
                    continue;
                }
                uint64_t range[2] = {piece.at, piece.length};
                if (ioctl(fd, BLKDISCARD, range) != 0)
                    fail("BLKDISCARD");
                if (pread(direct, back[t], piece.length, at) != static_cast<ssize_t>(piece.length))
                    fail("pread (direct)");
                if (back[t][0] != 0 || std::memcmp(back[t], back[t] + 1, piece.length - 1) != 0) {
                    errno = EIO;
                    fail("a discarded piece that does not read as zeros");
                }
            }
            close(direct);
            close(fd);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return bench_now() - start;
}

// The descriptors stay open across messages: what is timed is the transfers
// alone.
double messages(const char *device, long count, bool read_first)
{
    uint8_t *image = buffer(kBlock);
    bench_fill_pattern(image, kBlock, 0);
    uint8_t *back = buffer(kBlock);
    int reader = open_or_fail(device, O_RDONLY);
    int writer = open_or_fail(device, O_RDWR | O_DSYNC);
    int direct = open_or_fail(device, O_RDONLY | O_DIRECT);
    double start = bench_now();
    for (long i = 0; i < count; i++) {
        if (read_first)
            transfer(pread(reader, image, kBlock, 0), "pread");
        transfer(pwrite(writer, image, kBlock, 0), "pwrite");
        transfer(pread(direct, back, kBlock, 0), "pread (direct)");
    }
    double elapsed = bench_now() - start;
    close(direct);
    close(writer);
    close(reader);
    return elapsed;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    const bool write = std::strcmp(mode, "write") == 0;
    const bool zeros = std::strcmp(mode, "zeros") == 0;
    const bool image = std::strcmp(mode, "image") == 0;
    if (write   ? argc != 5 && argc != 6 && argc != 8
        : zeros ? argc != 7
        : image ? argc != 8
                : argc != 4) {
        std::fprintf(stderr, "usage: varnel-floor read|message|message-write DEVICE N | write "
                             "DEVICE BYTES SEED [WRITERS [RUN EVERY]] | zeros DEVICE SIZE "
                             "WRITERS RUN EVERY | image DEVICE SIZE SEED WRITERS RUN EVERY\n");
        return 2;
    }
    const char *device = argv[2];
    const uint64_t n = std::strtoull(argv[3], nullptr, 0);
    auto number = [&](int i) { return std::strtoull(argv[i], nullptr, 0); };
    double seconds;
    if (zeros)
        seconds = image_write(device, pieces_of(n, number(5), number(6), false, true), 0,
                              static_cast<unsigned>(number(4)));
    else if (image)
        seconds = image_write(device, pieces_of(n, number(6), number(7), true, true), number(4),
                              static_cast<unsigned>(number(5)));
    else if (std::strcmp(mode, "read") == 0)
        seconds = stream_read(device, n);
    else if (write && argc == 5)
        seconds = stream_write(device, n, std::strtoull(argv[4], nullptr, 0));
    else if (write) {
        // BYTES of data, in runs of RUN every EVERY.
        const uint64_t run = argc == 8 ? number(6) : n, every = argc == 8 ? number(7) : n;
        seconds = image_write(device, pieces_of(n / run * every, run, every, true, false),
                              number(4), static_cast<unsigned>(number(5)));
    } else if (std::strcmp(mode, "message") == 0)
        seconds = messages(device, static_cast<long>(n), true);
    else if (std::strcmp(mode, "message-write") == 0)
        seconds = messages(device, static_cast<long>(n), false);
    else {
        std::fprintf(stderr, "varnel-floor: unknown mode %s\n", mode);
        return 2;
    }
    std::printf("%.9f\n", seconds);
    return 0;
}
