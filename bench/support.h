// SPDX-License-Identifier: Apache-2.0
// What the benchmark scenarios share: devices over unnamed backing files,
// cache drops, programs run beside the library, medians and the table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "host/loop_device.h"

namespace varnel::bench {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

// Fails the run: the message goes to standard error, and the program exits
// with status 1 (the device root and the loop devices go with the process).
[[noreturn]] void fail(const std::string &why);

// A loop device over a file that has no name: it lives exactly as long as
// the loop device, which detaches itself when its last user has gone, so
// nothing is left behind by a run that dies.
class Device {
public:
    // Makes the file in `directory` (a descriptor of it), `size` bytes filled
    // with data, and attaches a loop device with its node in /dev/block.
    void create(int directory, uint64_t size, host::LoopOptions options);
    // Gives every byte data again, written all the way to the backing store,
    // so that an erase finds the same allocated file each time.
    void fill();
    // Empties the page cache of the device, and of the backing file when
    // that has one of its own: the next read comes from the backing store.
    void drop_cache() const;
    // Waits for what the file system does after the device's writes and
    // discards (a journal commit; on one mounted with online discard, the
    // discards of what was freed), then drops the caches: nothing of it is
    // left for the next program to pay.
    void settle() const;

    // Whether the loop driver reaches the file with direct I/O (it may
    // have refused to).
    bool direct_io() const;

    uint64_t size() const { return size_; }
    const std::string &node() const { return loop_.node(); }
    const std::string &kernel_name() const { return loop_.kernel_name(); }

private:
    UniqueFd backing_;
    uint64_t size_ = 0;
    host::LoopDevice loop_;
};

// A program run to its end in a process of its own, with its standard
// output and error together.
struct Outcome {
    std::string output;
    double wall = 0;  // seconds from start to exit
    // The program's peak resident memory, KiB (the kernel's count for the
    // process, not its children).
    double peak_kib = 0;
};
// Starts `argv` (argv[0] a path) with LC_ALL=C, its standard output and
// error on `output`; the child dies with the benchmark. For a program that
// serves while others run; the caller waits for it.
pid_t start(const std::vector<std::string> &argv, int output);
// Runs `argv` as start() does, to its end. Fails the run unless it exits
// with status 0.
Outcome run(const std::vector<std::string> &argv);
// The seconds dd reports for its copy (after "copied, ").
double dd_seconds(const Outcome &outcome);
// The first number a program printed.
double number_printed(const Outcome &outcome);

// Repeated measurements of one quantity.
struct Samples {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const;
    // (max - min) / median: how far the repetitions spread.
    double spread() const;
};

// Whether a larger value is the better one (rates) or a smaller (times).
enum class Better { kHigher, kLower };

// A quantity the library is measured on, and what it is measured against.
struct Comparison {
    std::string counterpart;
    Samples values;
    // The bound on library / counterpart; 0 when the comparison is there to
    // inform.
    double bound = 0;
    // The ratio is of times where the values are rates (a boot message
    // within 1.1 of its floor's time).
    bool ratio_of_times = false;
};
struct Row {
    std::string measurement;
    std::string unit;
    Better better;
    Samples library;
    std::vector<Comparison> versus;
};

// Prints the table: each median, and each ratio to its counterparts with the
// target and whether it was met. Returns how many targets were missed.
int print_table(const std::vector<Row> &rows);

// Every repetition's value, row by row.
void print_samples(const std::vector<Row> &rows);

// The machine, for the table's heading: processor, cores, memory, kernel.
std::string describe_machine();
// The file system and the block device under `directory`.
std::string describe_storage(int directory);

}  // namespace varnel::bench
