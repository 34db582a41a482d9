// SPDX-License-Identifier: Apache-2.0
#include "support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/with_errno.h"
#include "common.h"

// Runs programs and times them, keeps block devices over unnamed files in a known state between
// runs, and turns the measured samples into a table. A device's fill ends in settle, which ends in
// drop_cache, so one call to fill leaves the data on the backing store and the caches cold. The
// programs' output and wall time come from run, built on start, and the callers collect the
// numbers in Samples. The table compares medians and counts missed targets. A failed system call
// mostly ends the whole program through fail rather than being handed back to the caller.
extern char **environ;

namespace varnel::bench {
namespace {

std::string first_line_with(const std::string &path, const std::string &key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return line;
    return "";
}

// "MemTotal:  16 kB" gives "16 kB". A line without a colon comes back whole, so the empty string
// first_line_with returns for a missing file or key passes through.
std::string after_colon(const std::string &line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return line;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
}

std::string format(const char *fmt, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), fmt, value);
    return text;
}

// Enough digits to compare, never more than the repetitions can carry.
std::string value_text(double value, const std::string &unit)
{
    // Samples without values have a NaN median; it fails all three tests, takes the last format
    // and prints as "nan".
    const char *fmt = value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : value >= 1 ? "%.2f" : "%.4f";
    return format(fmt, value) + " " + unit;
}

std::string spread_text(const Samples &samples)
{
    // Half the range on either side, in percent, hence 50: samples 9, 10 and 11 have a spread of
    // 0.2 and print as ±10%.
    return "±" + format("%.0f", samples.spread() * 50) + "%";
}

std::string pad(const std::string &text, size_t width)
{
    // The spread sign is two bytes and one column.
    size_t columns = 0;
    // UTF-8 continuation bytes have 10 as their top bits and take no column: "±10%" is five bytes
    // but counts as four.
    for (unsigned char c : text)
        columns += (c & 0xC0) != 0x80;
    return columns >= width ? text : text + std::string(width - columns, ' ');
}

// What a ratio compares, for the target: rates, times or peaks.
std::string quantity(const Row &row, const Comparison &c)
{
    if (c.ratio_of_times || row.unit == "s")
        return "time";
    return row.unit == "KiB" ? "peak" : "rate";
}

}  // namespace

void fail(const std::string &why)
{
    std::fprintf(stderr, "varnel-bench: %s\n", why.c_str());
    std::exit(1);
}

// The order matters: fill needs size_ and the open file, and it runs before the loop device is
// attached, so the device starts over a file that is fully allocated and written out.
void Device::create(int directory, uint64_t size, host::LoopOptions options)
{
    // No name: the file goes when the loop device lets it go.
    backing_.reset(openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!backing_)
        fail(with_errno("backing file (O_TMPFILE)"));
    size_ = size;
    if (ftruncate(backing_.get(), static_cast<off_t>(size)) != 0)
        fail(with_errno("ftruncate backing file"));
    fill();
    std::string why = loop_.attach(backing_.get(), "/dev/block", options);
    if (!why.empty())
        fail("loop device: " + why);
}

void Device::fill()
{
    constexpr size_t kChunk = 4 * kMiB;
    std::vector<uint8_t> data(kChunk);
    bench_fill_pattern(data.data(), data.size(), 0);
    for (uint64_t at = 0; at < size_; at += kChunk) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - at));
        // The data goes to the file directly, not through the loop device, so pages the device has
        // cached are out of date until settle below drops them. The last chunk may be short: 10
        // MiB is written as 4, 4 and 2.
        if (pwrite(backing_.get(), data.data(), n, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(n))
            fail(with_errno("fill backing file"));
    }
    // What the last erase freed is discarded before anything is timed.
    settle();
}

void Device::settle() const
{
    // The whole file system, not only the file.
    if (syncfs(backing_.get()) != 0)
        fail(with_errno("syncfs backing file"));
    drop_cache();
}

void Device::drop_cache() const
{
    // The device comes before the file: BLKFLSBUF writes the device's dirty pages into the backing
    // file, and the sync below then carries them to storage. The other way round would leave them
    // in the file's cache. There is no node yet when create calls fill, and only the file's half
    // runs.
    if (!node().empty()) {
        UniqueFd device(open(node().c_str(), O_RDONLY | O_CLOEXEC));
        if (!device || ioctl(device.get(), BLKFLSBUF, 0) != 0 ||
            posix_fadvise(device.get(), 0, 0, POSIX_FADV_DONTNEED) != 0)
            fail(with_errno("drop the page cache of " + node()));
    }
    // Dirty pages are not dropped: written out first, the whole file goes.
    if (fdatasync(backing_.get()) != 0 ||
        posix_fadvise(backing_.get(), 0, 0, POSIX_FADV_DONTNEED) != 0)
        fail(with_errno("drop the page cache of the backing file"));
}

bool Device::direct_io() const
{
    UniqueFd device(open(node().c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info = {};
    if (!device || ioctl(device.get(), LOOP_GET_STATUS64, &info) != 0)
        fail(with_errno("LOOP_GET_STATUS64 " + node()));
    return info.lo_flags & LO_FLAGS_DIRECT_IO;
}

pid_t start(const std::vector<std::string> &argv, int output)
{
    // Both arrays are built before the fork, so the child has nothing to allocate before execve.
    // They borrow the strings of argv and environ, and each needs its closing null.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    // The inherited locale settings are left out so that LC_ALL=C is the only one: dd_seconds
    // looks for dd's untranslated wording and a decimal point.
    for (char **e = environ; *e; e++)
        if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG=", 5) != 0)
            env.push_back(*e);
    char c_locale[] = "LC_ALL=C";
    env.push_back(c_locale);
    env.push_back(nullptr);

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail(with_errno("fork"));
    if (pid == 0) {
        // A benchmark that is killed takes its programs with it: none keeps
        // a loop device, or its file, alive.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is armed only from the prctl on. A parent that died between fork and
        // prctl would never trigger it, but the child then has a new parent and leaves here.
        if (getppid() != parent)
            _exit(127);
        // The copies dup2 makes are not close-on-exec, so they survive execve while the pipe's own
        // descriptors from run are closed by it.
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execve(args[0], args.data(), env.data());
        // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
        // inherited from the benchmark, which would otherwise be flushed twice.
        _exit(127);
    }
    return pid;
}

Outcome run(const std::vector<std::string> &argv)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail(with_errno("pipe"));
    double start_time = bench_now();
    pid_t pid = start(argv, pipe_fds[1]);
    // While the parent held a write end too, the loop below would never see the end of the output.
    close(pipe_fds[1]);
    Outcome outcome;
    char chunk[4096];
    ssize_t n;
    // The output is drained before the wait: a program that fills the pipe would otherwise block
    // for ever, with the parent waiting for its exit.
    while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            outcome.output.append(chunk, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            fail(with_errno("wait4"));
    outcome.wall = bench_now() - start_time;
    outcome.peak_kib = static_cast<double>(usage.ru_maxrss);
    // The message carries the raw wait status: exit code 1 shows as 256, a failed execve (127) as
    // 32512, and a death by signal 9 as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const std::string &a : argv)
            command += (command.empty() ? "" : " ") + a;
        fail(command + " failed (status " + std::to_string(status) + "):\n" + outcome.output);
    }
    return outcome;
}

double dd_seconds(const Outcome &outcome)
{
    // The last report counts if there are several. From "copied, 2.5 s, 430 MB/s" the 8 skips
    // "copied, " and strtod stops after 2.5.
    size_t at = outcome.output.rfind("copied, ");
    if (at == std::string::npos)
        fail("no time in dd's report:\n" + outcome.output);
    return std::strtod(outcome.output.c_str() + at + 8, nullptr);
}

double number_printed(const Outcome &outcome)
{
    char *end = nullptr;
    double value = std::strtod(outcome.output.c_str(), &end);
    // Nothing converted means the output does not begin with a number; leading blanks are allowed,
    // and text after the number is ignored.
    if (end == outcome.output.c_str())
        fail("no number in:\n" + outcome.output);
    return value;
}

double Samples::median() const
{
    if (values.empty())
        return NAN;
    // A copy is sorted, because print_samples shows the values in the order of the runs. For 1, 2,
    // 4, 8 mid is 2 and the median is (2 + 4) / 2 = 3.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    size_t mid = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

double Samples::spread() const
{
    if (values.empty())
        return NAN;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return (*hi - *lo) / median();
}

int print_table(const std::vector<Row> &rows)
{
    // Markdown, padded to line up in a terminal as well.
    const size_t widths[] = {40, 4, 20, 48, 20, 5, 12, 3};
    // Takes at most as many cells as there are widths. Padding comes after the escaping, so that
    // the added backslashes count as columns.
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out = "|";
        for (size_t i = 0; i < cells.size(); i++) {
            // A cell's own '|' (a shell's pipe) would end it in Markdown.
            std::string cell;
            for (char c : cells[i]) {
                if (c == '|')
                    cell += '\\';
                cell += c;
            }
            out += ' ';
            out += pad(cell, widths[i]);
            out += " |";
        }
        std::printf("%s\n", out.c_str());
    };
    line({"Measurement", "Runs", "Library", "Counterpart", "Its median", "Ratio", "Target", "Met"});
    std::vector<std::string> rule;
    for (size_t w : widths)
        rule.push_back(std::string(w, '-'));
    line(rule);
    int missed = 0;
    for (const Row &row : rows) {
        bool first = true;
        for (const Comparison &c : row.versus) {
            double ratio = row.library.median() / c.values.median();
            bool times = c.ratio_of_times;
            // Time is the inverse of rate: a library rate of 100 against 110 gives 0.909, turned
            // here into a time ratio of 1.1. The better direction turns with it, so a bound on
            // such a ratio is an upper one.
            if (times)
                ratio = 1 / ratio;
            bool higher_better = (row.better == Better::kHigher) != times;
            std::string target, met;
            if (c.bound > 0) {
                target =
                    quantity(row, c) + (higher_better ? " >= " : " <= ") + format("%.2f", c.bound);
                // The unrounded ratio is compared: 1.0504 prints as 1.050 yet misses a bound of
                // 1.05. A NaN ratio, from samples without values, fails either test and counts as
                // missed.
                bool ok = higher_better ? ratio >= c.bound : ratio <= c.bound;
                met = ok ? "yes" : "NO";
                missed += !ok;
            }
            // The library's own cells appear beside the first counterpart only; a row with nothing
            // in versus prints no line at all.
            line({first ? row.measurement : "",
                  first ? std::to_string(row.library.values.size()) : "",
                  first
                      ? value_text(row.library.median(), row.unit) + " " + spread_text(row.library)
                      : "",
                  c.counterpart,
                  value_text(c.values.median(), row.unit) + " " + spread_text(c.values),
                  format("%.3f", ratio), target, met});
            first = false;
        }
    }
    return missed;
}

void print_samples(const std::vector<Row> &rows)
{
    auto line = [](const std::string &what, const Samples &samples, const std::string &unit) {
        std::printf("  %s (%s):", what.c_str(), unit.c_str());
        for (double v : samples.values)
            std::printf(" %.4g", v);
        std::printf("\n");
    };
    std::printf("\nEvery run, in order:\n");
    for (const Row &row : rows) {
        line(row.measurement + ": library", row.library, row.unit);
        for (const Comparison &c : row.versus)
            line(row.measurement + ": " + c.counterpart, c.values, row.unit);
    }
}

std::string describe_machine()
{
    std::string cpu = after_colon(first_line_with("/proc/cpuinfo", "model name"));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask may allow fewer processors than are online, as under taskset; -1 says that
    // it could not be read.
    int usable = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
    std::string memory = after_colon(first_line_with("/proc/meminfo", "MemTotal"));
    utsname un = {};
    uname(&un);
    std::ostringstream out;
    out << cpu << ", " << online << " processors online (" << usable << " usable here), " << memory
        << " memory, Linux " << un.release;
    return out.str();
}

std::string describe_storage(int directory)
{
    struct statfs fs;
    struct stat st;
    if (fstatfs(directory, &fs) != 0 || fstat(directory, &st) != 0)
        return "unknown storage";
    if (fs.f_type == TMPFS_MAGIC)
        return "tmpfs (memory)";
    std::string type = fs.f_type == EXT4_SUPER_MAGIC ? "ext4" : "a file system";
    std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // The kernel lists block devices by number, as "8:1"; a line "DEVNAME=sda1" loses its first 8
    // characters and becomes "/dev/sda1".
    std::string line = first_line_with("/sys/dev/block/" + dev + "/uevent", "DEVNAME=");
    std::string out =
        type + " on " + (line.empty() ? "block device " + dev : "/dev/" + line.substr(8));
    // A partition's driver is its disk's.
    for (const char *driver : {"/device/driver", "/../device/driver"}) {
        char target[256];
        ssize_t n =
            readlink(("/sys/dev/block/" + dev + driver).c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            // readlink writes no terminator, which is why it was offered one byte less than the
            // buffer holds. The driver's name is the last component of the link: ".../drivers/sd"
            // adds " (sd)".
            target[n] = '\0';
            out += std::string(" (") +
                   (std::strrchr(target, '/') ? std::strrchr(target, '/') + 1 : target) + ")";
            break;
        }
    }
    return out;
}

}  // namespace varnel::bench
