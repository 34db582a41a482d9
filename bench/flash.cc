// SPDX-License-Identifier: Apache-2.0
// The tool's part of the benchmarks: varnel write, on images as they are
// shipped (raw, raw with holes, Android sparse, compressed with xz and
// zstd, with a block map or not), against the library's own verified write
// from memory, dd, a decompressor piped into dd, and bmaptool; varnel read into a file
// against dd; and the tool's peak memory against the image's size. The
// images live in the device root's own /tmp, which goes with the run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/with_errno.h"
#include "bench.h"
#include "common.h"

namespace varnel::bench {
namespace {

constexpr char kBmaptool[] = "/usr/bin/bmaptool";  // bmap-tools
constexpr char kXz[] = "/usr/bin/xz";              // xz-utils
constexpr char kZstd[] = "/usr/bin/zstd";          // zstd
// The client writes its pattern in chunks of this size, over and over.
constexpr uint64_t kChunk = kMiB;
// An image of this size holding data in runs of kDataRun every kDataEvery
// bytes: a quarter data, the rest holes, as a system image with room to
// spare is.
constexpr uint64_t kHolesSize = kGiB;
constexpr uint64_t kDataRun = 8 * kMiB;
constexpr uint64_t kDataEvery = 32 * kMiB;
// The tool's writers at once, for the floor of its pattern.
constexpr char kWriters[] = "6";

void write_whole(int fd, const std::vector<uint8_t> &bytes, uint64_t at)
{
    if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(bytes.size()))
        fail(with_errno("write an image"));
}

void require(const char *program, const char *package)
{
    if (access(program, X_OK) != 0)
        fail(std::string("the tool's counterparts need ") + program + " (" + package + ")");
}

// dd writing `image` onto `device` synchronously, then reading the same
// range back with direct I/O: the nearest a plain copy comes to a verified
// write. Seconds of the two programs.
double dd_verified(const std::string &image, const Device &device, uint64_t bytes)
{
    double seconds = run({kDd, "if=" + image, "of=" + device.node(), "bs=512K",
                          "count=" + count_of(bytes, kBlock), "oflag=dsync"})
                         .wall;
    return seconds + run({kDd, "if=" + device.node(), "of=/dev/null", "bs=512K",
                          "count=" + count_of(bytes, kBlock), "iflag=direct"})
                         .wall;
}

void raw_image(Bench &b)
{
    const Device &d = b.stream;
    const std::string image = "/tmp/random.img";
    make_repeated(image, d.size(), 1);
    Samples tool, library, dd, floor;
    auto timed = [&d](Samples &into, const std::function<double()> &write) {
        return [&into, write, &d] {
            d.drop_cache();
            into.add(rate(d.size(), write()));
        };
    };
    b.interleave(
        "writing a raw image", b.runs(11),
        {timed(tool,
               [&] {
                   return run({b.tool(), "write", "data", image}).wall;
               }),
         timed(library,
               [&] {
                   return run({b.client(), "write", "data", std::to_string(d.size()), "1"}).wall;
               }),
         timed(dd, [&] { return dd_verified(image, d, d.size()); }), timed(floor, [&] {
             return number_printed(
                 run({b.floor(), "write", d.node(), std::to_string(d.size()), "1", kWriters}));
         })});
    b.rows.push_back({"varnel write, 256 MiB raw image (whole program)",
                      "MiB/s",
                      Better::kHigher,
                      tool,
                      {{"the library writing the same bytes from memory", library, 0.952},
                       {"dd oflag=dsync, then dd iflag=direct", dd, 1.0},
                       {"floor: dsync pwrite + direct pread, 6 threads at once", floor}}});
}

// The holes of the image with holes discarded on `d`, and what the file
// system does after a discard over: dd writes the zeros too, and the next
// write's discards would find the file allocated again (ext4's online
// discard then costs whoever runs next another 0.3 s). Every run of the
// images with holes starts from the file as a write of them leaves it:
// its data allocated, its holes holes.
void restore_holes(const Device &d)
{
    UniqueFd device(open(d.node().c_str(), O_RDWR | O_CLOEXEC));
    if (!device)
        fail(with_errno("open " + d.node()));
    for (uint64_t at = 0; at < kHolesSize; at += kDataEvery) {
        uint64_t range[2] = {at + kDataRun, kDataEvery - kDataRun};
        if (ioctl(device.get(), BLKDISCARD, range) != 0)
            fail(with_errno("discard the holes of " + d.node()));
    }
    d.settle();
}

void images_with_holes(Bench &b)
{
    const Device &d = b.erase;
    const std::string raw = "/tmp/holes.img", sparse = "/tmp/holes.simg",
                      bmap = "/tmp/holes.img.bmap";
    make_holes(raw);
    run({kImg2simg, raw, sparse});
    run({kBmaptool, "create", "-o", bmap, raw});
    restore_holes(d);
    Samples tool_map, tool_raw, tool_sparse, dd, bmaptool, floor_data, floor_zeros, floor_image;
    auto timed = [&d](Samples &into, std::vector<std::string> argv) {
        return [&into, argv, &d] {
            d.drop_cache();
            into.add(run(argv).wall);
        };
    };
    auto floor = [&](Samples &into, std::vector<std::string> argv) {
        return [&into, argv, &d] {
            d.drop_cache();
            into.add(number_printed(run(argv)));
        };
    };
    const std::string size = std::to_string(kHolesSize), data_run = std::to_string(kDataRun),
                      every = std::to_string(kDataEvery);
    b.interleave(
        "writing images with holes", b.runs(7),
        // The map beside the raw image, which the tool finds and
        // uses unless told not to, leaves the holes as they were.
        {timed(tool_map, {b.tool(), "write", "erase", raw}),
         timed(tool_raw, {b.tool(), "write", "erase", raw, "--no-bmap"}),
         timed(tool_sparse, {b.tool(), "write", "erase", sparse}),
         timed(bmaptool, {kBmaptool, "copy", "--bmap", bmap, raw, d.node()}),
         [&] {
             d.drop_cache();
             dd.add(dd_verified(raw, d, kHolesSize));
             restore_holes(d);
         },
         floor(floor_data, {b.floor(), "write", d.node(), std::to_string(kHolesSize / 4), "1",
                            kWriters, data_run, every}),
         floor(floor_zeros, {b.floor(), "zeros", d.node(), size, kWriters, data_run, every}),
         floor(floor_image, {b.floor(), "image", d.node(), size, "1", kWriters, data_run, every})});
    const std::string what = "varnel write, 1 GiB image of 256 MiB data, ";
    const Comparison by_dd{"dd of the whole raw image, oflag=dsync, then iflag=direct", dd, 0.5};
    const Comparison by_bmaptool{"bmaptool copy with its block map (the holes left as they were)",
                                 bmaptool, 1.0};
    const Comparison data_alone{"floor: its data alone, dsync pwrite + direct pread, 6 threads",
                                floor_data};
    const Comparison zeros_alone{
        "floor: its holes alone, BLKDISCARD + direct pread of 16 MiB, 6 threads", floor_zeros};
    const Comparison both{"floor: its data and its holes so, 6 threads in turn", floor_image};
    b.rows.push_back({what + "raw, its block map found beside it (the holes left as they were)",
                      "s",
                      Better::kLower,
                      tool_map,
                      {by_bmaptool, data_alone}});
    b.rows.push_back({what + "raw, no map (--no-bmap: the holes made zeros and proven)",
                      "s",
                      Better::kLower,
                      tool_raw,
                      {by_dd,
                       by_bmaptool,
                       {"varnel write of the same data through its block map", tool_map},
                       both}});
    b.rows.push_back({what + "Android sparse (img2simg: the holes made zeros and proven)",
                      "s",
                      Better::kLower,
                      tool_sparse,
                      {{"varnel write of the same data through its block map", tool_map, 1.3},
                       by_dd,
                       by_bmaptool,
                       data_alone,
                       zeros_alone,
                       both}});
}

// The image with holes compressed, as images are shipped: the tool reads
// and decompresses it on one thread while its writers write, where a shell
// pipes the decompressor into dd. The decompression alone shows whether
// the two overlap.
void compressed_images(Bench &b)
{
    const Device &d = b.erase;
    const std::string raw = "/tmp/holes.img", bmap = "/tmp/holes.img.bmap";
    struct Kind {
        const char *name;
        const char *program;
        const char *suffix;
        std::string path;
        Samples tool, pipe, alone, tool_bmap, bmaptool;
    };
    Kind kinds[] = {{"xz", kXz, ".xz", raw + ".xz", {}, {}, {}, {}, {}},
                    {"zstd", kZstd, ".zst", raw + ".zst", {}, {}, {}, {}, {}}};
    for (Kind &kind : kinds)
        run({"/bin/sh", "-c", std::string(kind.program) + " -T0 -3 -c " + raw + " > " + kind.path});
    auto timed = [&d](Samples &into, std::vector<std::string> argv) {
        return [&into, argv, &d] {
            d.drop_cache();
            into.add(run(argv).wall);
        };
    };
    for (Kind &kind : kinds) {
        const std::string decompress = std::string(kind.program) + " -dc " + kind.path;
        b.interleave(
            (std::string("writing ") + kind.name + " images").c_str(), b.runs(7),
            {timed(kind.tool, {b.tool(), "write", "erase", kind.path, "--no-bmap"}),
             [&] {
                 d.drop_cache();
                 double seconds = run({"/bin/sh", "-c",
                                       decompress + " | " + kDd + " of=" + d.node() +
                                           " bs=512K iflag=fullblock oflag=dsync status=none"})
                                      .wall;
                 seconds += run({kDd, "if=" + d.node(), "of=/dev/null", "bs=512K",
                                 "count=" + count_of(kHolesSize, kBlock), "iflag=direct"})
                                .wall;
                 kind.pipe.add(seconds);
                 restore_holes(d);
             },
             timed(kind.alone, {"/bin/sh", "-c", decompress + " > /dev/null"}),
             timed(kind.tool_bmap, {b.tool(), "write", "erase", kind.path, "--bmap", bmap}),
             timed(kind.bmaptool, {kBmaptool, "copy", "--bmap", bmap, kind.path, d.node()})});
        b.rows.push_back(
            {std::string("varnel write, the 1 GiB image as ") + kind.name,
             "s",
             Better::kLower,
             kind.tool,
             {{std::string(kind.name) + " -dc | dd oflag=dsync, then dd iflag=direct", kind.pipe,
               1.0},
              {std::string(kind.name) + " -dc > /dev/null (decompressing alone)", kind.alone}}});
        b.rows.push_back({std::string("varnel write --bmap, the 1 GiB image as ") + kind.name,
                          "s",
                          Better::kLower,
                          kind.tool_bmap,
                          {{"bmaptool copy with its block map", kind.bmaptool, 1.0}}});
        unlink(kind.path.c_str());
    }
}

void reading_to_a_file(Bench &b)
{
    const Device &d = b.stream;
    const std::string out = "/tmp/read.img";
    Samples tool, dd;
    auto cold = [&d](Samples &into, std::vector<std::string> argv) {
        return [&into, argv, &d] {
            d.drop_cache();
            unlink("/tmp/read.img");
            into.add(rate(d.size(), run(argv).wall));
        };
    };
    // The first pass costs more than any after it (the first pages of the
    // file, and of the cache): it is not one of the runs, as in the
    // library's reading; else it would always be the tool's, which goes
    // first.
    cold(tool, {b.tool(), "read", "data", out})();
    tool.values.clear();
    b.interleave("reading into a file", b.runs(11),
                 {cold(tool, {b.tool(), "read", "data", out}),
                  cold(dd, {kDd, "if=" + d.node(), "of=" + out, "bs=512K",
                            "count=" + count_of(d.size(), kBlock)})});
    unlink(out.c_str());
    b.rows.push_back({"varnel read, 256 MiB into a file (whole program, cold)",
                      "MiB/s",
                      Better::kHigher,
                      tool,
                      {{"dd bs=512K into the same file", dd, 0.95}}});
}

void peak_memory(Bench &b)
{
    const std::string small = "/tmp/small.img", large = "/tmp/random.img";
    make_repeated(small, 16 * kMiB, 1);
    Samples at_small, at_large;
    b.interleave("the tool's peak memory", b.runs(3),
                 {[&] {
                      at_small.add(run({b.tool(), "write", "data", small}).peak_kib);
                  },
                  [&] {
                      at_large.add(run({b.tool(), "write", "data", large}).peak_kib);
                  }});
    unlink(small.c_str());
    b.rows.push_back({"peak memory, varnel write of 256 MiB",
                      "KiB",
                      Better::kLower,
                      at_large,
                      {{"the same writing 16 MiB", at_small, 1.05}}});
}

}  // namespace

void make_repeated(const std::string &path, uint64_t size, uint64_t seed)
{
    UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd)
        fail(with_errno("create " + path));
    std::vector<uint8_t> chunk(kChunk);
    bench_fill_pattern(chunk.data(), chunk.size(), seed);
    for (uint64_t at = 0; at < size; at += kChunk)
        write_whole(fd.get(), chunk, at);
}

// Each run of data has bytes of its own.
void make_holes(const std::string &path)
{
    UniqueFd fd(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(kHolesSize)) != 0)
        fail(with_errno("create " + path));
    std::vector<uint8_t> run(kDataRun);
    for (uint64_t at = 0; at < kHolesSize; at += kDataEvery) {
        bench_fill_pattern(run.data(), run.size(), at / kDataEvery + 7);
        write_whole(fd.get(), run, at);
    }
}

void flashing(Bench &b)
{
    require(kImg2simg, "android-sdk-libsparse-utils");
    require(kBmaptool, "bmap-tools");
    if (access(b.tool().c_str(), X_OK) != 0)
        fail("the tool's benchmarks need " + b.tool() + ", built with the project");
    require(kXz, "xz-utils");
    require(kZstd, "zstd");
    // The images with holes alone, where the part asked for is theirs.
    const bool whole = b.wanted("flash");
    if (whole)
        raw_image(b);
    images_with_holes(b);
    if (whole) {
        compressed_images(b);
        reading_to_a_file(b);
        peak_memory(b);
    }
    unlink("/tmp/random.img");
    unlink("/tmp/holes.img");
    unlink("/tmp/holes.simg");
    unlink("/tmp/holes.img.bmap");
}

}  // namespace varnel::bench
