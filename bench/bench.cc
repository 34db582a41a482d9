// SPDX-License-Identifier: Apache-2.0
// The library's benchmarks, each side by side with its counterparts in the
// same run and on the same loop devices: stream reading against dd, verified
// writing against the bare floor and dd, erasing against blkdiscard, boot
// messages against their floor, and peak memory against the size written;
// then the tool's part (flash.cc), its fastboot server's (fastboot.cc) and
// its management of the logical partitions' metadata (super.cc) and their
// data (logical.cc).
// Prints a table of medians and ratios; a missed target is shown there, and
// only a failure to run makes the exit status non-zero.
//
//   varnel-bench [--runs N] [--backing disk|tmpfs] [--dir DIRECTORY]
//                [--loop-buffered] [--only
//                read,write,erase,message,memory,flash,holes,fastboot,super,logical]
//                [--samples]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "host/device_root.h"
#include "host/listing.h"
#include "varnel.h"

namespace varnel::bench {

double rate(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / kMiB / seconds; }

std::string count_of(uint64_t bytes, uint64_t unit) { return std::to_string(bytes / unit); }

double dd_read(const Device &device, const char *flag)
{
    std::vector<std::string> argv = {kDd, "if=" + device.node(), "of=/dev/null", "bs=512K",
                                     "count=" + count_of(device.size(), kBlock)};
    if (flag)
        argv.push_back(flag);
    return dd_seconds(run(argv));
}

namespace {

constexpr uint64_t kStreamSize = 256 * kMiB;
constexpr uint64_t kEraseSize = kGiB;
constexpr uint64_t kMiscSize = kMiB;
constexpr uint64_t kSuperSize = 64 * kMiB;
// Room for the logical partitions' data part: two of 1 GiB and one of
// 16 MiB, past the metadata.
constexpr uint64_t kLogicalSuperSize = 2 * kGiB + 64 * kMiB;
constexpr size_t kSmallRequest = 6144;
constexpr int kMessages = 200;

void reading(Bench &b)
{
    const Device &d = b.stream;
    const uint64_t size = d.size();
    auto library = [&](size_t request) {
        return number_printed(run({b.client(), "read", "data", std::to_string(request)}));
    };
    for (bool cold : {true, false}) {
        Samples blocks, small, dd, floor;
        // The first pass over a device costs more than any after it (the
        // loop driver's first requests, the page cache's first pages): it is
        // not one of the runs. For warm runs it also fills the cache.
        library(kBlock);
        auto measure = [&](Samples &into, const std::function<double()> &read) {
            return [&into, read, cold, &d, size] {
                if (cold)
                    d.drop_cache();
                into.add(rate(size, read()));
            };
        };
        b.interleave(
            cold ? "reading, cold" : "reading, warm", b.runs(15),
            {measure(blocks, [&] { return library(kBlock); }),
             measure(small, [&] { return library(kSmallRequest); }),
             measure(dd, [&] { return dd_read(d); }), measure(floor, [&] {
                 return number_printed(run({b.floor(), "read", d.node(), std::to_string(size)}));
             })});
        std::string temperature = cold ? "cold" : "warm";
        for (auto [requests, samples] :
             {std::pair{"512 KiB", &blocks}, std::pair{"6144-byte", &small}}) {
            b.rows.push_back({"read 256 MiB, " + temperature + ", " + requests + " requests",
                              "MiB/s",
                              Better::kHigher,
                              *samples,
                              {{"dd bs=512K", dd, 0.97}, {"floor: pread 512 KiB", floor}}});
        }
    }
}

void writing(Bench &b)
{
    const Device &d = b.stream;
    const std::string size = std::to_string(d.size());
    Samples library, floor, dd;
    // Each starts from the same device: nothing of it in the page cache, and
    // every block about to change (each run writes a pattern of its own, dd
    // writes zeros).
    int runs = 0;
    auto timed = [&](Samples &into, std::vector<std::string> argv) {
        return [&into, argv, &d, &runs] {
            d.drop_cache();
            std::vector<std::string> seeded = argv;
            seeded.push_back(std::to_string(++runs));
            into.add(rate(d.size(), number_printed(run(seeded))));
        };
    };
    b.interleave("verified writing", b.runs(15),
                 {timed(library, {b.client(), "write", "data", size}),
                  timed(floor, {b.floor(), "write", d.node(), size}), [&] {
                      d.drop_cache();
                      double seconds =
                          dd_seconds(run({kDd, "if=/dev/zero", "of=" + d.node(), "bs=512K",
                                          "count=" + count_of(d.size(), kBlock), "oflag=dsync"}));
                      seconds += dd_read(d, "iflag=direct");
                      dd.add(rate(d.size(), seconds));
                  }});
    b.rows.push_back({"verified write 256 MiB, 1 MiB requests",
                      "MiB/s",
                      Better::kHigher,
                      library,
                      {{"floor: dsync pwrite + direct pread", floor, 0.95},
                       {"dd oflag=dsync, then dd iflag=direct", dd}}});
}

// Every erase is a program run whole, blkdiscard's way, on a device whose
// every block holds data again.
void erasing(Bench &b)
{
    Device &d = b.erase;
    const std::string node = d.node();
    Samples library, blkdiscard, stepped, zeros;
    auto erase = [&](Samples &into, std::vector<std::string> argv) {
        return [&into, argv, &d] {
            d.fill();
            into.add(run(argv).wall);
        };
    };
    b.interleave("erasing", b.runs(7),
                 {erase(library, {b.client(), "erase", "erase"}),
                  erase(blkdiscard, {kBlkdiscard, "-f", node}),
                  erase(stepped, {kBlkdiscard, "-f", "-p", "16MiB", node}),
                  erase(zeros, {kDd, "if=/dev/zero", "of=" + node, "bs=512K",
                                "count=" + count_of(d.size(), kBlock), "oflag=dsync"})});
    b.rows.push_back({"erase 1 GiB by discard (whole program)",
                      "s",
                      Better::kLower,
                      library,
                      {{"blkdiscard -f", blkdiscard, 1.05},
                       {"blkdiscard -f -p 16MiB (the library's requests)", stepped},
                       {"dd if=/dev/zero bs=512K oflag=dsync", zeros}}});
}

void messages(Bench &b)
{
    const std::string node = b.misc.node();
    const std::string count = std::to_string(kMessages);
    Samples library, floor, write_only;
    auto per_second = [&](Samples &into, std::vector<std::string> argv) {
        return [&into, argv] { into.add(kMessages / number_printed(run(argv))); };
    };
    b.interleave("boot messages", b.runs(11),
                 {per_second(library, {b.client(), "message", count}),
                  per_second(floor, {b.floor(), "message", node, count}),
                  per_second(write_only, {b.floor(), "message-write", node, count})});
    b.rows.push_back({"set_bootloader_message, 1 MiB misc",
                      "calls/s",
                      Better::kHigher,
                      library,
                      {{"floor: read + dsync write + direct read", floor, 1.10, true},
                       {"floor: dsync write + direct read", write_only, 0, true}}});
}

// Peak memory is the process's whole: the same program, writing a thousand
// times more. The kernel counts resident pages in per-processor batches, so
// a peak moves by about 1% between identical runs; 5% is still less than
// the 128 bytes per block written that memory growing with the data would
// add (2048 blocks in 1 GiB).
void memory(Bench &b)
{
    Samples large, small;
    auto write = [&](Samples &into, uint64_t bytes) {
        return [&into, bytes, &b] {
            into.add(number_printed(run({b.client(), "peak", "erase", std::to_string(bytes)})));
        };
    };
    b.interleave("peak memory", b.runs(3), {write(small, kMiB), write(large, kGiB)});
    b.rows.push_back({"peak memory, writing 1 GiB",
                      "KiB",
                      Better::kLower,
                      large,
                      {{"the same program writing 1 MiB", small, 1.05}}});
}

[[noreturn]] void usage()
{
    fail(
        "usage: varnel-bench [--runs N] [--backing disk|tmpfs] [--dir DIRECTORY] [--loop-buffered] "
        "[--only read,write,erase,message,memory,flash,holes,fastboot,super,logical] "
        "[--samples]");
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--runs")
            o.runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--backing") {
            std::string v = value();
            if (v != "disk" && v != "tmpfs")
                usage();
            o.tmpfs = v == "tmpfs";
        } else if (a == "--dir")
            o.dir = value();
        else if (a == "--loop-buffered")
            o.loop_buffered = true;
        else if (a == "--only")
            o.only = value();
        else if (a == "--samples")
            o.samples = true;
        else
            usage();
    }
    return o;
}

std::string own_directory()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        fail("cannot find the benchmark's own directory");
    path[n] = '\0';
    std::string self(path);
    return self.substr(0, self.rfind('/'));
}

}  // namespace
}  // namespace varnel::bench

using namespace varnel::bench;

int main(int argc, char **argv)
{
    Bench b;
    b.options = parse(argc, argv);
    if (geteuid() != 0) {
        std::fprintf(
            stderr,
            "varnel-bench: needs root, for loop devices and a mount namespace of its own\n");
        return 1;
    }
    for (const char *program : {kDd, kBlkdiscard})
        if (access(program, X_OK) != 0)
            fail(std::string("the counterparts need ") + program +
                 " (coreutils' dd, util-linux's blkdiscard)");
    b.bin = own_directory();
    if (b.options.dir.empty())
        b.options.dir = b.bin;

    // The backing files on disk are made before entering the device root,
    // which has no view of the host's disks; on tmpfs they are made in the
    // root's own. /sys is described from outside too.
    varnel::UniqueFd directory;
    if (!b.options.tmpfs) {
        directory.reset(open(b.options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory)
            fail(b.options.dir + ": " + std::strerror(errno));
    }
    const std::string machine = describe_machine();
    const std::string storage =
        b.options.tmpfs ? "tmpfs (memory)" : describe_storage(directory.get());

    varnel::host::DeviceRoot root;
    std::string why = root.enter({b.bin});
    if (!why.empty())
        fail("device root: " + why);
    if (b.options.tmpfs) {
        directory.reset(open("/images", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory)
            fail(std::string("/images: ") + std::strerror(errno));
    }

    varnel::host::LoopOptions loop;
    // The loop driver reaches its file with direct I/O, as a disk partition
    // is reached: no second page cache, of the file, between the device and
    // the disk, which would answer the read-backs and the cold reads.
    loop.direct_io = !b.options.loop_buffered;
    // Only the devices the chosen parts need: each is filled on disk first.
    std::fprintf(stderr, "making the devices\n");
    std::string listing(varnel::host::kListingHeading);
    int listed = 0;
    auto make = [&](Device &d, uint64_t size, const char *name) {
        d.create(directory.get(), size, loop);
        listing += varnel::host::listing_line(7, ++listed, d.size() / 1024, d.kernel_name(), name);
    };
    if (b.wanted("read") || b.wanted("write") || b.wanted("flash"))
        make(b.stream, kStreamSize, "data");
    if (b.wanted("erase") || b.wanted("memory") || b.wanted("flash") || b.wanted("holes") ||
        b.wanted("fastboot") || b.wanted("logical"))
        make(b.erase, kEraseSize, "erase");
    if (b.wanted("message"))
        make(b.misc, kMiscSize, "misc");
    if (b.wanted("super") || b.wanted("logical"))
        make(b.super, b.wanted("logical") ? kLogicalSuperSize : kSuperSize, "super");
    if (!listed)
        usage();
    if (!(why = root.set_listing(listing)).empty())
        fail("listing: " + why);
    if (blk_scan_partitions() != listed)
        fail("the library does not see the benchmark's partitions");

    if (b.wanted("read"))
        reading(b);
    if (b.wanted("write"))
        writing(b);
    if (b.wanted("erase"))
        erasing(b);
    if (b.wanted("message"))
        messages(b);
    if (b.wanted("memory"))
        memory(b);
    if (b.wanted("flash") || b.wanted("holes"))
        flashing(b);
    if (b.wanted("fastboot"))
        fastboot_flashing(b);
    if (b.wanted("super"))
        super_metadata(b);
    if (b.wanted("logical"))
        logical_writing(b);

    // Each device as the loop driver says it reaches its file: it may have
    // refused direct I/O to one.
    std::string reached;
    for (auto [device, name] : {std::pair{&b.stream, "data"}, std::pair{&b.erase, "erase"},
                                std::pair{&b.misc, "misc"}, std::pair{&b.super, "super"}}) {
        if (!device->size())
            continue;
        reached += reached.empty() ? "" : ", ";
        reached += std::string(name) +
                   (device->direct_io() ? " with direct I/O" : " through its file's page cache");
    }
    std::printf("\nlibvarnel benchmarks: medians, ± half the spread from fastest to slowest run\n");
    std::printf("machine: %s\n", machine.c_str());
    std::printf("devices: loop devices over unnamed files on %s, the loop driver reaching %s; "
                "cold runs drop the page cache of the device and of its file first\n\n",
                storage.c_str(), reached.c_str());
    int missed = print_table(b.rows);
    if (b.options.samples)
        print_samples(b.rows);
    std::printf("\n%s\n", missed ? (std::to_string(missed) + " target(s) missed").c_str()
                                 : "every target met");
    return 0;
}
