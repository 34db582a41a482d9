// SPDX-License-Identifier: Apache-2.0
// The fastboot server's part of the benchmarks: the host's fastboot client
// flashing the 1 GiB Android sparse image with holes through varnel
// fastbootd onto the 1 GiB partition, against varnel write of the same
// image onto it. At the default download limit the image goes in one
// download; at a small one the client cuts it into pieces, each a download
// and a write of its own. The server holds each download in memory that
// is no file's and that it does not map, so its peak is its own and that
// memory's most, measured against the limit.
//
// The server and its clients run in a network namespace of the benchmark's
// own: nothing else on the machine reaches a server that writes partitions,
// and no other program can hold its port.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "base/with_errno.h"
#include "bench.h"
#include "common.h"

namespace varnel::bench {
namespace {

constexpr char kFastboot[] = "/usr/bin/fastboot";  // fastboot
constexpr char kAddress[] = "127.0.0.1:5554";
constexpr char kSerial[] = "tcp:127.0.0.1:5554";
// Small enough that the image's 256 MiB of data takes several pieces.
constexpr char kSmallLimit[] = "64M";
constexpr char kReady[] = "varnel: fastboot server at ";

// Entered when made, left when destroyed: the parts after this one find
// the namespace they ran in.
class OwnNetwork {
public:
    OwnNetwork()
    {
        previous_.reset(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!previous_ || unshare(CLONE_NEWNET) != 0)
            fail(with_errno("a network namespace of the benchmark's own"));
        // A new namespace's loopback interface is down.
        UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request = {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (!s || ioctl(s.get(), SIOCGIFFLAGS, &request) != 0)
            fail(with_errno("the loopback interface"));
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(s.get(), SIOCSIFFLAGS, &request) != 0)
            fail(with_errno("bring the loopback interface up"));
    }
    OwnNetwork(const OwnNetwork &) = delete;
    OwnNetwork &operator=(const OwnNetwork &) = delete;
    ~OwnNetwork() { setns(previous_.get(), CLONE_NEWNET); }

private:
    UniqueFd previous_;
};

// varnel fastbootd on the device root's partitions, serving from when it is
// made; a server still running when destroyed is stopped with SIGTERM.
class Server {
public:
    Server(const Bench &b, const char *limit)
    {
        // A file, not a pipe, for what it says: a server that nobody reads
        // from never blocks on it.
        output_.reset(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!output_)
            fail(with_errno("a file for the server's output (O_TMPFILE)"));
        std::vector<std::string> argv = {b.tool(), "fastbootd", "--listen", kAddress};
        if (limit) {
            argv.push_back("--download-limit");
            argv.push_back(limit);
        }
        pid_ = start(argv, output_.get());
        const double until = bench_now() + 30;
        while (output().find(kReady) == std::string::npos) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                fail("varnel fastbootd ended before it served:\n" + output());
            }
            if (bench_now() > until)
                fail("varnel fastbootd did not say it was serving:\n" + output());
            usleep(5000);
        }
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The server's own peak resident memory, KiB. Its download memory
    // is not in it: the server does not map that memory, and neither do
    // the children that do each command's work (each is a varnel write of
    // its own, whose peak the write's row shows).
    double peak() const
    {
        const std::string proc = "/proc/" + std::to_string(pid_);
        std::string status = read_all(proc + "/status");
        size_t at = status.find("VmHWM:");
        if (at == std::string::npos)
            fail("no VmHWM in " + proc + "/status");
        return std::strtod(status.c_str() + at + 6, nullptr);
    }

    // The most pages the download memory held while `work` ran, KiB, as
    // the server's descriptor of it says them: looked at every
    // millisecond, and each download is held for far longer.
    double download_memory_peak(const std::function<void()> &work) const
    {
        const std::string path = download_memory();
        std::atomic<bool> done = false;
        double most = 0;
        std::thread watcher([&] {
            while (!done) {
                struct stat st;
                if (stat(path.c_str(), &st) == 0)
                    most = std::max(most, static_cast<double>(st.st_blocks) * 512 / 1024);
                usleep(1000);
            }
        });
        work();
        done = true;
        watcher.join();
        return most;
    }

    // Ends the server as a client does, with a reboot, and waits for it.
    void end()
    {
        run({kFastboot, "-s", kSerial, "reboot"});
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR)
                fail(with_errno("waitpid"));
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("varnel fastbootd failed (status " + std::to_string(status) + "):\n" + output());
    }

private:
    // The server's descriptor of its download memory, as a path of /proc.
    std::string download_memory() const
    {
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(fds.c_str()), closedir);
        if (!listing)
            fail(with_errno("open " + fds));
        while (const dirent *entry = readdir(listing.get())) {
            const std::string path = fds + "/" + entry->d_name;
            char target[256];
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n > 0 &&
                std::string(target, static_cast<size_t>(n)).find("memfd:varnel-download") !=
                    std::string::npos)
                return path;
        }
        fail("varnel fastbootd holds no memfd named varnel-download");
    }

    static std::string read_all(const std::string &path)
    {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            fail(with_errno("open " + path));
        return read_all(fd.get());
    }
    static std::string read_all(int fd)
    {
        std::string text;
        char chunk[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fd, chunk, sizeof(chunk), at)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) {
                text.append(chunk, static_cast<size_t>(n));
                at += n;
            }
        return text;
    }
    std::string output() const { return read_all(output_.get()); }

    UniqueFd output_;
    pid_t pid_ = -1;
};

// The limit the server gives the client, KiB.
double download_limit(const Bench &b, const char *limit)
{
    Server server(b, limit);
    Outcome answer = run({kFastboot, "-s", kSerial, "getvar", "max-download-size"});
    size_t at = answer.output.find("max-download-size: ");
    if (at == std::string::npos)
        fail("no max-download-size in:\n" + answer.output);
    double bytes = static_cast<double>(std::strtoull(answer.output.c_str() + at + 19, nullptr, 16));
    server.end();
    return bytes / 1024;
}

// The seconds the client gives its steps named `step` ("Sending" each
// download, "Writing" each flash), summed over the pieces, and how many
// there were. The server's progress lines come between a step's name and
// its time.
std::pair<double, int> client_steps(const Outcome &outcome, const std::string &step)
{
    const std::string &text = outcome.output;
    double seconds = 0;
    int count = 0;
    for (size_t at = 0; (at = text.find(step + " ", at)) != std::string::npos; count++) {
        at = text.find("OKAY [", at);
        if (at == std::string::npos)
            fail("no time for a step " + step + " in the client's report:\n" + text);
        at += 6;
        seconds += std::strtod(text.c_str() + at, nullptr);
    }
    return {seconds, count};
}

struct Flashes {
    const char *limit;  // nullptr for the default
    Samples seconds, sending, writing, peak, limit_kib;
    int pieces = 0;
};

}  // namespace

void fastboot_flashing(Bench &b)
{
    for (const char *program : {kFastboot, kImg2simg})
        if (access(program, X_OK) != 0)
            fail(std::string("the server's part needs ") + program +
                 " (fastboot, android-sdk-libsparse-utils)");
    if (access(b.tool().c_str(), X_OK) != 0)
        fail("the server's part needs " + b.tool() + ", built with the project");
    const Device &d = b.erase;
    const std::string raw = "/tmp/fastboot-holes.img", sparse = "/tmp/fastboot-holes.simg";
    make_holes(raw);
    run({kImg2simg, raw, sparse});
    unlink(raw.c_str());
    OwnNetwork network;

    Flashes at_default{nullptr, {}, {}, {}, {}, {}, 0},
        at_small{kSmallLimit, {}, {}, {}, {}, {}, 0};
    for (Flashes *f : {&at_default, &at_small})
        f->limit_kib.add(download_limit(b, f->limit));
    Samples tool, tool_peak;
    // The first write onto the device as it was made discards what every
    // later one finds discarded already: it is not one of the runs.
    d.drop_cache();
    run({b.tool(), "write", "erase", sparse});
    auto flash = [&](Flashes &f) {
        return [&] {
            Server server(b, f.limit);
            d.drop_cache();
            Outcome client;
            const double download_memory = server.download_memory_peak([&] {
                client = run({kFastboot, "-s", kSerial, "flash", "erase", sparse});
            });
            f.seconds.add(client.wall);
            auto [sending, pieces] = client_steps(client, "Sending");
            f.sending.add(sending);
            f.pieces = pieces;
            f.writing.add(client_steps(client, "Writing").first);
            f.peak.add(server.peak() + download_memory);
            server.end();
        };
    };
    b.interleave("fastboot flashing", b.runs(7),
                 {[&] {
                      d.drop_cache();
                      Outcome write = run({b.tool(), "write", "erase", sparse});
                      tool.add(write.wall);
                      tool_peak.add(write.peak_kib);
                  },
                  flash(at_default), flash(at_small)});
    unlink(sparse.c_str());

    const std::string what = "fastboot flash via varnel fastbootd, 1 GiB sparse image";
    const std::string small = std::string(", --download-limit ") + kSmallLimit + " (" +
                              std::to_string(at_small.pieces) + " pieces)";
    b.rows.push_back({what + " (whole client)",
                      "s",
                      Better::kLower,
                      at_default.seconds,
                      {{"varnel write of the same image onto the same partition", tool, 1.15},
                       {"its download, as the client times it", at_default.sending},
                       {"its flash command, as the client times it", at_default.writing}}});
    b.rows.push_back({what + small,
                      "s",
                      Better::kLower,
                      at_small.seconds,
                      {{"varnel write of the same image onto the same partition", tool, 1.15},
                       {"fastboot flash at the default limit", at_default.seconds},
                       {"its downloads, as the client times them", at_small.sending},
                       {"its flash commands, as the client times them", at_small.writing}}});
    for (Flashes *f : {&at_default, &at_small}) {
        std::string limit = f->limit ? std::string("--download-limit ") + f->limit
                                     : std::string("the default download limit");
        b.rows.push_back(
            {"peak memory, fastbootd (VmHWM and its download memory's most), flashing at " +
                 (f->limit ? std::string(f->limit) : std::string("the default limit")),
             "KiB",
             Better::kLower,
             f->peak,
             {{limit, f->limit_kib},
              {"varnel write of the same image (each flash's child is one)", tool_peak}}});
    }
}

}  // namespace varnel::bench
