// SPDX-License-Identifier: Apache-2.0
// What the parts of the benchmark share: the options, the devices, the rows
// of the table, and running variants in rounds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace varnel::bench {

constexpr uint64_t kBlock = 524288;
constexpr char kDd[] = "/usr/bin/dd";                   // coreutils
constexpr char kBlkdiscard[] = "/usr/sbin/blkdiscard";  // util-linux
constexpr char kImg2simg[] = "/usr/bin/img2simg";       // android-sdk-libsparse-utils

struct Options {
    // Runs of each measurement; 0 for each part's own number.
    int runs = 0;
    bool tmpfs = false;
    std::string dir;
    bool loop_buffered = false;
    std::string only;
    bool samples = false;
};

struct Bench {
    Options options;
    std::string bin;  // where the benchmark's own programs are
    Device stream, erase, misc, super;
    std::vector<Row> rows;

    std::string floor() const { return bin + "/varnel-floor"; }
    std::string client() const { return bin + "/varnel-client"; }
    std::string tool() const { return bin + "/varnel"; }
    bool wanted(const char *part) const
    {
        return options.only.empty() ||
               ("," + options.only + ",").find(std::string(",") + part + ",") != std::string::npos;
    }
    // Each part runs as often as its noise needs and its cost allows.
    int runs(int own) const { return options.runs ? options.runs : own; }

    // Runs every variant once per round, `rounds` times, starting each round
    // one variant further on: a variant that always ran first, or always
    // right after another, could owe its times to its place.
    void interleave(const char *what, int rounds,
                    const std::vector<std::function<void()>> &variants) const
    {
        for (int round = 0; round < rounds; round++) {
            std::fprintf(stderr, "\r%-28s %d/%d", what, round + 1, rounds);
            for (size_t i = 0; i < variants.size(); i++)
                variants[(i + static_cast<size_t>(round)) % variants.size()]();
        }
        std::fprintf(stderr, "\n");
    }
};

// MiB/s.
double rate(uint64_t bytes, double seconds);
// How many whole `unit`s `bytes` holds, as text.
std::string count_of(uint64_t bytes, uint64_t unit);
// The seconds dd reports for reading `device` whole in 512 KiB blocks, with
// `flag` (iflag=direct) if given.
double dd_read(const Device &device, const char *flag = nullptr);

// A 1 GiB raw image at `path` holding 256 MiB of data in runs of 8 MiB
// every 32 MiB, the rest holes: a system image with room to spare.
void make_holes(const std::string &path);

// A raw image of `size` bytes at `path`: one MiB of the pattern of `seed`,
// repeated.
void make_repeated(const std::string &path, uint64_t size, uint64_t seed);

// The tool's part: writing images (raw, with holes, Android sparse) against
// dd and bmaptool, reading into a file against dd, and the tool's peak
// memory; of it, the images with holes alone where the part asked for is
// "holes".
void flashing(Bench &b);

// The fastboot server's part: the host's fastboot client flashing the sparse
// image with holes through varnel fastbootd, against varnel write of it, and
// the server's peak memory against its download limit.
void fastboot_flashing(Bench &b);

// The logical partitions' part: varnel super resize, the metadata written
// in both copies of every slot, against varnel super check of the same
// super.
void super_metadata(Bench &b);

// The logical partitions' data: varnel write of a 1 GiB raw image onto a
// logical partition of two extents in super, against the same onto a
// physical partition of the same size and onto a logical partition of one
// extent.
void logical_writing(Bench &b);

}  // namespace varnel::bench
