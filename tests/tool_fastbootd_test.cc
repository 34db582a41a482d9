// SPDX-License-Identifier: Apache-2.0
// varnel fastbootd, driven by Debian's fastboot client as a host drives a
// phone: getvar against a board's images, img2simg's sparse images and raw
// files that the client cuts into pieces, a read-back the fault disk
// changes, a client killed mid-download, reboots recorded in an A/B misc,
// erase, set_active, oem stage and get_staged, a GPT disk made by sgdisk,
// and what no client sends, from a socket of the test's own. Every
// partition is compared byte for byte afterwards, and no server, client,
// loop device or socket outlives its test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fastbootd_server.h"
#include "sandbox.h"
#include "tool_support.h"

namespace {

using nlohmann::json;
using vt::describe;
using vt::difference;
using vt::info_text;
using vt::listening;
using vt::loopback;
using vt::run_tool;
using vt::Server;
using vt::ToolRun;
using vt::UniqueFd;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// The library's I/O block.
constexpr uint64_t kBlock = 512 * KiB;
constexpr uint32_t kSparseBlock = 4096;

template <typename... Texts> std::string cat(const Texts &...texts)
{
    std::string out;
    (out += ... += texts);
    return out;
}

// `base` with `bytes` laid over it at `offset`.
std::string overlaid(std::string base, uint64_t offset, const std::string &bytes)
{
    base.replace(offset, bytes.size(), bytes);
    return base;
}

size_t occurrences(const std::string &text, const std::string &of)
{
    size_t count = 0;
    for (size_t at = text.find(of); at != std::string::npos; at = text.find(of, at + 1))
        count++;
    return count;
}

// ---- the wire, spoken by hand ----

// Eight bytes of length, big-endian: what goes before each packet over TCP.
std::string framed_length(uint64_t length)
{
    std::string out(8, '\0');
    for (int i = 7; i >= 0; i--) {
        out[static_cast<size_t>(i)] = static_cast<char>(length & 0xFF);
        length >>= 8;
    }
    return out;
}

std::string framed(const std::string &text) { return framed_length(text.size()) + text; }

std::string hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", value);
    return text;
}

// A connection of the test's own to the server, each wait for it bounded.
class Wire {
public:
    explicit Wire(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        timeval patience{};
        patience.tv_sec = 10;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
        sockaddr_in at = loopback(port);
        EXPECT_EQ(connect(fd_.get(), reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0)
            << std::strerror(errno);
    }

    void send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ADD_FAILURE() << "cannot send: " << std::strerror(errno);
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    // `length` bytes, or fewer where the connection ends first.
    std::string receive(size_t length)
    {
        std::string out(length, '\0');
        size_t done = 0;
        while (done < length) {
            ssize_t n = recv(fd_.get(), out.data() + done, length - done, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    }
    bool handshake()
    {
        send("FB01");
        return receive(4) == "FB01";
    }
    // The next packet, or "<closed>" where the server has closed the
    // connection instead.
    std::string packet()
    {
        const std::string length = receive(8);
        if (length.size() < 8)
            return "<closed>";
        uint64_t n = 0;
        for (char c : length)
            n = n << 8 | static_cast<unsigned char>(c);
        return receive(static_cast<size_t>(n));
    }
    // The answer to a command: the first packet that is no INFO. A FAIL
    // too long for its packet comes cut, its whole text in the INFO lines
    // before it: given whole here.
    std::string answer()
    {
        std::string info;
        for (;;) {
            std::string said = packet();
            EXPECT_LE(said.size(), 64u) << said;
            if (said.rfind("INFO", 0) == 0) {
                if (!info.empty())
                    info += ' ';
                info += said.substr(4);
                continue;
            }
            if (said.rfind("FAIL", 0) == 0 && said.size() > 7 && said.ends_with("...") &&
                !info.empty()) {
                EXPECT_EQ(info.rfind(said.substr(4, said.size() - 7), 0), 0u)
                    << "the FAIL is not the start of the INFO lines: " << said;
                return cat("FAIL", info);
            }
            return said;
        }
    }
    // Whether the server has let the connection go, rather than fallen
    // silent: the end of the stream, or a reset where it left bytes unread.
    bool let_go()
    {
        char byte;
        ssize_t n;
        while ((n = recv(fd_.get(), &byte, 1, 0)) < 0 && errno == EINTR) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Downloads `bytes` and flashes them onto `partition`: the answers.
    std::string download_and_flash(const std::string &bytes, const std::string &partition)
    {
        const std::string size = hex8(static_cast<uint32_t>(bytes.size()));
        send(framed(cat("download:", size)));
        std::string said = answer();
        if (said != cat("DATA", size))
            return said;
        send(framed(bytes));
        said = answer();
        if (said != "OKAY")
            return said;
        send(framed(cat("flash:", partition)));
        return answer();
    }

private:
    UniqueFd fd_;
};

// An Android sparse image of 4 KiB blocks, for pieces no client cuts.
struct Chunk {
    uint16_t type;
    uint32_t blocks;
    std::string body;
};
constexpr uint16_t kRaw = 0xcac1, kFill = 0xcac2, kDontCare = 0xcac3;

std::string le(uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; i++)
        out += static_cast<char>(value >> (8 * i));
    return out;
}

std::string sparse_image(const std::vector<Chunk> &chunks)
{
    uint32_t blocks = 0;
    for (const Chunk &c : chunks)
        blocks += c.blocks;
    std::string out = le(0xed26ff3a, 4) + le(1, 2) + le(0, 2) + le(28, 2) + le(12, 2) +
                      le(kSparseBlock, 4) + le(blocks, 4) + le(chunks.size(), 4) + le(0, 4);
    for (const Chunk &c : chunks)
        out += le(c.type, 2) + le(0, 2) + le(c.blocks, 4) + le(12 + c.body.size(), 4) + c.body;
    return out;
}

// ---- the client in the background ----

// `timeout 60 fastboot ...` running while the test goes on. The timeout
// puts itself and the client in a process group of their own, which is
// killed and reaped when this goes, if not before.
class ClientInBackground {
public:
    explicit ClientInBackground(const std::vector<std::string> &argv)
    {
        std::vector<char *> pointers = vt::exec_arguments(argv);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execv(pointers[0], pointers.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0) << std::strerror(errno);
    }
    ClientInBackground(const ClientInBackground &) = delete;
    ClientInBackground &operator=(const ClientInBackground &) = delete;
    ~ClientInBackground() { kill_all(); }

    // Kills the client and its timeout at once, as a user's kill -9 would.
    void kill_all()
    {
        if (pid_ <= 0)
            return;
        // The group is the timeout's own only once it has set it up.
        if (kill(-pid_, SIGKILL) != 0)
            kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A stretch of wire between a client and the server that passes the
// client's first `budget` bytes and then holds the rest back, so that the
// client is caught with its download under way wherever its sending has
// got to.
class Gate {
public:
    Gate(uint16_t server_port, uint64_t budget)
        : server_port_(server_port), budget_(budget), listener_(listening(&port_))
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
        thread_ = std::thread([this] { run(); });
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    ~Gate() { cut(); }

    uint16_t port() const { return port_; }
    // Whether the budget is spent, within a generous while.
    bool holding()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_; });
    }
    // Both connections closed, as a cable pulled.
    void cut()
    {
        if (thread_.joinable()) {
            char byte = 0;
            (void)!write(wake_write_.get(), &byte, 1);
            thread_.join();
        }
    }

private:
    void run()
    {
        pollfd waiting[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (poll(waiting, 2, 20000) <= 0 || !(waiting[0].revents & POLLIN))
            return;
        UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at = loopback(server_port_);
        if (!client || connect(server.get(), reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0)
            return;
        uint64_t passed = 0;
        std::vector<char> buffer(64 * KiB);
        for (;;) {
            const bool taking = passed < budget_;
            pollfd fds[3] = {{client.get(), static_cast<short>(taking ? POLLIN : 0), 0},
                             {server.get(), POLLIN, 0},
                             {wake_read_.get(), POLLIN, 0}};
            if (poll(fds, 3, 30000) <= 0 || fds[2].revents)
                return;
            if (fds[0].revents) {
                ssize_t n =
                    read(client.get(), buffer.data(),
                         static_cast<size_t>(std::min<uint64_t>(buffer.size(), budget_ - passed)));
                if (n <= 0 || write(server.get(), buffer.data(), static_cast<size_t>(n)) != n)
                    return;
                passed += static_cast<uint64_t>(n);
                if (passed == budget_) {
                    std::lock_guard lock(mutex_);
                    holding_ = true;
                    changed_.notify_all();
                }
            }
            if (fds[1].revents) {
                ssize_t n = read(server.get(), buffer.data(), buffer.size());
                if (n <= 0 || write(client.get(), buffer.data(), static_cast<size_t>(n)) != n)
                    return;
            }
        }
    }

    uint16_t server_port_;
    uint64_t budget_;
    uint16_t port_ = 0;
    UniqueFd listener_;
    UniqueFd wake_read_, wake_write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::thread thread_;
};

// ---- the board ----

class Fastbootd : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        for (const char *program : {"/usr/bin/fastboot", "/usr/bin/timeout", "/usr/bin/img2simg"}) {
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << "needs " << program
                             << " (Debian: fastboot, coreutils, android-sdk-libsparse-utils)";
        }
    }
    void TearDown() override
    {
        for (const auto &[name, path] : paths_)
            EXPECT_EQ(vt::loops_over(path), std::vector<int>())
                << "loop devices left over " << path;
    }

    // An image in /images of `bytes`, remembered as its partition's first
    // contents; its path.
    std::string image(const std::string &name, const std::string &bytes)
    {
        const std::string path = cat("/images/", name, ".img");
        vt::write_file(path, bytes);
        paths_[name] = path;
        first_[name] = bytes;
        return path;
    }
    std::string put(const std::string &file, const std::string &bytes)
    {
        const std::string path = cat("/images/", file);
        vt::write_file(path, bytes);
        return path;
    }
    std::string now(const std::string &name) { return vt::read_file(paths_.at(name)); }
    // Every image back as it was first.
    void restore()
    {
        for (const auto &[name, bytes] : first_)
            vt::write_file(paths_.at(name), bytes);
    }
    std::vector<std::string> image_args() const
    {
        std::vector<std::string> args;
        for (const auto &[name, path] : paths_)
            args.insert(args.end(), {"--image", cat(name, "=", path)});
        return args;
    }

    // A phone's images: misc with fresh A/B slot metadata (slot a active),
    // boot_a, boot_b and system, each of bytes of its own; misc holds bytes
    // of its own past its boot message and its slot metadata, where nothing
    // is to write.
    std::vector<std::string> board()
    {
        std::string misc = std::string(4 * KiB, '\0') + vt::pattern(MiB - 4 * KiB, 1);
        const std::string misc_path = image("misc", misc);
        ToolRun fresh = run_tool({"--image", cat("misc=", misc_path), "slots", "init"});
        EXPECT_EQ(fresh.status, 0) << describe(fresh);
        first_["misc"] = vt::read_file(misc_path);
        image("boot_a", vt::pattern(4 * MiB, 2));
        image("boot_b", vt::pattern(4 * MiB, 3));
        image("system", vt::pattern(48 * MiB, 4));
        return image_args();
    }

    // Each partition as it was first, but `changed` as given.
    void expect_partitions(const std::map<std::string, std::string> &changed = {})
    {
        for (const auto &[name, bytes] : first_) {
            auto given = changed.find(name);
            const std::string &want = given == changed.end() ? bytes : given->second;
            EXPECT_EQ(difference(now(name), want), "") << name;
        }
    }

    json slots()
    {
        ToolRun run = run_tool({"--image", cat("misc=", paths_.at("misc")), "slots", "--json"});
        EXPECT_EQ(run.status, 0) << describe(run);
        return json::parse(run.out, nullptr, false);
    }
    json boot_message(bool ab)
    {
        std::vector<std::string> args = {"--image", cat("misc=", paths_.at("misc")), "bootmsg",
                                         "get", "--json"};
        if (ab)
            args.insert(args.end(), {"--layout", "ab"});
        ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 0) << describe(run);
        return json::parse(run.out, nullptr, false);
    }

    std::map<std::string, std::string> paths_;
    std::map<std::string, std::string> first_;
};

// 40 MiB in which no byte is zero or 0xFF but in long runs of 0xFF bytes
// and of zeros (FILL chunks 0xFFFFFFFF and 0 in img2simg's image), which
// mostly begin and end inside one of the library's I/O blocks.
std::string runs_of_ff_and_zeros()
{
    std::string bytes = vt::pattern(40 * MiB, 50);
    const struct {
        uint64_t offset, length;
        char byte;
    } runs[] = {
        {3 * MiB - 12 * KiB, 5 * MiB + 12 * KiB, '\xff'}, {8 * MiB, 7 * MiB + 20 * KiB, '\0'},
        {17 * MiB + 4 * KiB, 10 * MiB, '\xff'},           {27 * MiB + 404 * KiB, 36 * KiB, '\0'},
        {27 * MiB + 440 * KiB, 3 * MiB, '\xff'},          {33 * MiB + 100 * KiB, 6 * MiB, '\0'},
    };
    for (const auto &run : runs)
        std::memset(bytes.data() + run.offset, run.byte, run.length);
    return bytes;
}

// ---- getvar ----

TEST_F(Fastbootd, GetvarAnswersFromThePartitionsAndTheSlotMetadata)
{
    board();
    // libblkid's find, not a name: system holds an ext3 file system.
    vt::make_ext3_image(paths_["system"], 48 * MiB, "hello");
    Server server(image_args());
    ASSERT_READY(server);

    vt::ProgramRun all = server.fastboot({"getvar", "all"});
    ASSERT_EQ(all.status, 0) << all.err;
    std::map<std::string, std::string> listed;
    for (const std::string &line : vt::lines(all.err)) {
        if (line.rfind("(bootloader) ", 0) != 0)
            continue;
        // The name's own colons (partition-size:boot_a) come before the
        // value's.
        const std::string entry = line.substr(13);
        size_t colon = std::string::npos;
        for (const char *name : {"partition-size:", "partition-type:", "is-logical:", "has-slot:",
                                 "slot-successful:", "slot-unbootable:", "slot-retry-count:"}) {
            if (entry.rfind(name, 0) == 0)
                colon = entry.find(':', std::strlen(name));
        }
        if (colon == std::string::npos)
            colon = entry.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        listed[entry.substr(0, colon)] = entry.substr(colon + 1);
    }

    const struct {
        std::string name, value;
    } cases[] = {
        {"max-download-size", "0x100000"},
        {"is-userspace", "yes"},
        {"has-slot:boot", "yes"},
        {"has-slot:system", "no"},
        {"has-slot:misc", "no"},
        {"current-slot", "a"},
        {"slot-count", "2"},
        {"slot-successful:a", "no"},
        {"slot-unbootable:b", "no"},
        {"slot-retry-count:b", "7"},
        {"is-logical:system", "no"},
        {"partition-size:system", "0x3000000"},
        {"partition-size:boot_b", "0x400000"},
        {"partition-size:misc", "0x100000"},
        {"partition-type:system", "ext3"},
        {"partition-type:boot_a", "raw"},
        {"version", "0.4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server.getvar(c.name), c.value);
        EXPECT_EQ(listed[c.name], c.value) << all.err;
    }
    // What the machine is called is the machine's; it is said, and said
    // alike both ways.
    for (const char *name : {"product", "serialno"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(server.getvar(name), "");
        EXPECT_EQ(server.getvar(name), listed[name]);
    }
    for (const char *name : {"boot_a", "boot_b", "misc", "system"})
        EXPECT_EQ(listed.count(cat("partition-size:", name)), 1u) << name;

    vt::ProgramRun unknown = server.fastboot({"getvar", "partition-size:vendor"});
    EXPECT_NE(unknown.err.find("FAILED (remote: 'no partition named vendor')"), std::string::npos)
        << unknown.err;
}

// ---- flash ----

TEST_F(Fastbootd, FlashWritesWhatTheClientSendsAndNothingElse)
{
    const std::vector<std::string> args = board();
    const std::string raw40 = runs_of_ff_and_zeros();
    const std::string raw40_path = put("system.raw", raw40);
    std::string said;
    ASSERT_EQ(vt::run_program({"/usr/bin/img2simg", raw40_path, "/images/system.simg"}, &said), 0)
        << said;
    // Over the limit, the client cuts a raw file into sparse pieces too; of
    // whole 4 KiB blocks, as it needs them.
    const std::string boot = vt::pattern(3 * MiB + 8 * KiB, 51);
    const std::string other_boot = vt::pattern(2 * MiB + 12 * KiB, 52);
    const std::string too_large = vt::pattern(5 * MiB, 53);
    // Within the limit, sent whole, its last block not a whole one.
    const std::string small = vt::pattern(777 * KiB + 123, 54);
    Server server(args);
    ASSERT_READY(server);

    const struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string said;  // in what the client shows
        std::string partition;
        std::string image;  // what the partition then starts with
    } cases[] = {
        {"an img2simg image of 40 MiB in pieces of 1 MiB",
         {"flash", "system", "/images/system.simg"},
         0,
         "Sending sparse 'system' 1/",
         "system",
         raw40},
        {"a raw file over the limit, onto the current slot",
         {"flash", "boot", put("boot.raw", boot)},
         0,
         "Sending sparse 'boot_a' 1/",
         "boot_a",
         boot},
        {"a raw file over the limit, onto the other slot",
         {"--slot=b", "flash", "boot", put("other.raw", other_boot)},
         0,
         "Sending sparse 'boot_b' 1/",
         "boot_b",
         other_boot},
        {"a raw file within the limit",
         {"flash", "system", put("small.raw", small)},
         0,
         "Sending 'system' (777 KB)",
         "system",
         small},
        {"an image larger than the partition",
         {"flash", "boot_a", put("large.raw", too_large)},
         1,
         "the download is an image of 5.0 MiB (5242880 bytes), larger than boot_a, which holds "
         "4.0 MiB (4194304 bytes): nothing was written",
         "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        vt::ProgramRun run = server.fastboot(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string where = c.status == 0 ? run.err : info_text(run.err);
        EXPECT_NE(where.find(c.said), std::string::npos) << run.err;
        if (c.partition.empty()) {
            expect_partitions();
            continue;
        }
        expect_partitions({{c.partition, overlaid(first_[c.partition], 0, c.image)}});
        // Each piece is a write of its own, which says what it did.
        const size_t pieces = occurrences(run.err, "Sending sparse ");
        const size_t summaries =
            occurrences(run.err, cat("(bootloader) wrote the download onto ", c.partition));
        EXPECT_EQ(summaries, std::max<size_t>(pieces, 1)) << run.err;
    }
}

TEST_F(Fastbootd, PiecesThatCutAFillInsideAnIoBlockKeepWhatNeitherHolds)
{
    // The client keeps each FILL chunk whole in one piece; another client
    // may cut one anywhere, here at 800 KiB, inside the second I/O block,
    // which each piece then covers only some of. A pattern of four
    // different bytes shows one laid in the wrong byte order.
    const std::vector<std::string> args = board();
    Server server(args);
    ASSERT_READY(server);
    const std::string pattern = "\x01\x02\x03\x04";
    const std::string tail = vt::pattern(3 * kSparseBlock, 55);
    const std::string first =
        sparse_image({{kDontCare, 100, ""}, {kFill, 100, pattern}, {kDontCare, 1024 - 200, ""}});
    const std::string second = sparse_image({{kDontCare, 200, ""},
                                             {kFill, 150, pattern},
                                             {kRaw, 3, tail},
                                             {kDontCare, 1024 - 353, ""}});
    Wire wire(server.port());
    ASSERT_TRUE(wire.handshake());
    EXPECT_EQ(wire.download_and_flash(first, "boot_a"), "OKAY");
    EXPECT_EQ(wire.download_and_flash(second, "boot_a"), "OKAY");

    std::string filled;
    while (filled.size() < 1000 * KiB)
        filled += pattern;
    expect_partitions({{"boot_a", overlaid(first_["boot_a"], 400 * KiB, filled + tail)}});
}

TEST_F(Fastbootd, ABlockTheDeviceReadsBackOtherwiseFailsTheFlashAndLeavesTheFirstBlock)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 4 * MiB;
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", size);
    const std::string old = vt::pattern(size, 60);
    disk.set_contents(0, old);
    const std::string image = vt::pattern(3 * MiB, 61);
    const std::string path = put("system.raw", image);
    // The sandbox's partitions, as the machine's would be.
    Server server({}, "4M");
    ASSERT_READY(server);
    // A block that reads back otherwise is written once more; when that
    // too reads back otherwise, the write reads it again to see whether
    // the partition holds it after all (the kernel can tell one writer of
    // another's error), and only then gives up: three reads that differ.
    const uint64_t at = 2 * MiB + 1000;
    for (int read = 0; read < 3; read++)
        disk.corrupt_next_read(at);

    vt::ProgramRun run = server.fastboot({"flash", "system", path});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("FAILED (remote: '"), std::string::npos) << run.err;
    const std::string told = info_text(run.err);
    EXPECT_NE(told.find("cannot write system at byte 2097152: Input/output error (the write "
                        "stopped: system holds the image's bytes 524288 to 2097152, its first "
                        "I/O block as it was)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(disk.armed_faults(), 0u);
    const std::string after = disk.contents(0, size);
    EXPECT_EQ(difference(after.substr(0, kBlock), old.substr(0, kBlock)), "")
        << "the first I/O block changed";
    EXPECT_EQ(
        difference(after.substr(kBlock, 2 * MiB - kBlock), image.substr(kBlock, 2 * MiB - kBlock)),
        "")
        << "the blocks before the failure are not the image's";
    EXPECT_EQ(difference(after.substr(3 * MiB), old.substr(3 * MiB)), "")
        << "the partition past the image changed";

    // The failure claimed nothing: the same flash, undisturbed, succeeds.
    run = server.fastboot({"flash", "system", path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(difference(disk.contents(0, size), overlaid(old, 0, image)), "");
}

TEST_F(Fastbootd, AClientKilledMidDownloadLeavesNothingHeldAndTheNextIsServed)
{
    const std::vector<std::string> args = board();
    Server server(args, "64M");
    ASSERT_READY(server);
    const std::string path = put("big.raw", vt::pattern(32 * MiB, 70));
    {
        Gate gate(server.port(), 4 * MiB);
        ClientInBackground client({"/usr/bin/timeout", "60", "/usr/bin/fastboot", "-s",
                                   cat("tcp:127.0.0.1:", std::to_string(gate.port())), "flash",
                                   "system", path});
        ASSERT_TRUE(gate.holding()) << "the client's download never came";
        client.kill_all();
        gate.cut();
    }

    // A flash on its own finds no download: what came of the killed one
    // was let go.
    {
        Wire wire(server.port());
        ASSERT_TRUE(wire.handshake());
        wire.send(framed("flash:system"));
        EXPECT_EQ(wire.answer(),
                  "FAILnothing downloaded to flash: the client sends the image first");
    }
    expect_partitions();

    // Nor does a whole download outlive the client that sent it: the next
    // client's flash would write bytes it never sent.
    {
        Wire wire(server.port());
        ASSERT_TRUE(wire.handshake());
        wire.send(framed("download:00001000"));
        EXPECT_EQ(wire.answer(), "DATA00001000");
        wire.send(framed(std::string(4 * KiB, 'x')));
        EXPECT_EQ(wire.answer(), "OKAY");
    }
    {
        Wire wire(server.port());
        ASSERT_TRUE(wire.handshake());
        wire.send(framed("flash:system"));
        EXPECT_EQ(wire.answer(),
                  "FAILnothing downloaded to flash: the client sends the image first");
    }
    expect_partitions();

    // Nor is the image held: a client after it flashes it.
    const std::string image = vt::pattern(MiB + 4 * KiB, 71);
    vt::ProgramRun run = server.fastboot({"flash", "system", put("next.raw", image)});
    EXPECT_EQ(run.status, 0) << run.err;
    expect_partitions({{"system", overlaid(first_["system"], 0, image)}});
}

// A client that goes away while its flash is written stops the write as a
// signal would: the partition as a failed write leaves it, its first I/O
// block as it was, and the next client is served. The fault disk takes its
// time over each write, so that the write is still going when its progress
// is first told, a fifth of a second in.
TEST_F(Fastbootd, AClientGoneMidFlashStopsTheWriteAndTheNextIsServed)
{
    VT_REQUIRE_LOOP_DEVICES();
    const uint64_t size = 64 * MiB;
    vt::FaultDisk &disk = sandbox.add_fault_partition("system", size);
    const std::string old = vt::pattern(size, 73);
    disk.set_contents(0, old);
    disk.slow_writes(std::chrono::milliseconds(10));
    Server server({}, "64M");
    ASSERT_READY(server);
    const std::string image = vt::pattern(size, 72);
    {
        Wire wire(server.port());
        ASSERT_TRUE(wire.handshake());
        wire.send(framed(cat("download:", hex8(static_cast<uint32_t>(image.size())))));
        ASSERT_EQ(wire.answer(), cat("DATA", hex8(static_cast<uint32_t>(image.size()))));
        wire.send(framed(image));
        ASSERT_EQ(wire.answer(), "OKAY");
        wire.send(framed("flash:system"));
        // Gone at the first word of the write's progress.
        std::string said;
        do
            said = wire.packet();
        while (said.rfind("INFO", 0) == 0 && said.find("writing system") == std::string::npos);
        ASSERT_EQ(said.rfind("INFO", 0), 0u) << said;
    }
    ASSERT_TRUE(server.says("varnel: the client went away during the work on system: "));
    EXPECT_EQ(server.getvar("is-userspace"), "yes");
    // Nothing of the flash is held for the next client.
    {
        Wire wire(server.port());
        ASSERT_TRUE(wire.handshake());
        wire.send(framed("flash:system"));
        EXPECT_EQ(wire.answer(),
                  "FAILnothing downloaded to flash: the client sends the image first");
    }
    EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
    const ToolRun ended = server.wait();
    EXPECT_EQ(ended.status, 0) << describe(ended);
    EXPECT_NE(ended.err.find("during the work on system: interrupted by SIGTERM (the write "
                             "stopped: system holds the image's bytes 524288 to "),
              std::string::npos)
        << ended.err;
    const std::string after = disk.contents(0, size);
    EXPECT_EQ(difference(after.substr(0, kBlock), old.substr(0, kBlock)), "")
        << "a write stopped has written its first I/O block";
}

// ---- what a download holds ----

// The frames of a download are the client's to cut: bytes of one, frames
// around the sizes the server's receives take (a few hundred KiB), and one
// larger than all of them. Each download, larger or smaller than the one
// before it, is held byte for byte, as the upload gives it back and the
// flash writes it.
TEST_F(Fastbootd, ADownloadInFramesOfAnySizeIsHeldByteForByte)
{
    const std::vector<std::string> args = board();
    Server server(args, "4M");
    ASSERT_READY(server);
    const struct Case {
        const char *what;
        std::vector<uint64_t> frames;  // their sizes, in order
    } cases[] = {
        {"bytes one at a time, then the rest whole", {1, 1, 1, 3 * MiB + 5}},
        {"frames about the sizes of the receives",
         {64 * KiB - 1, 64 * KiB + 1, 128 * KiB, 256 * KiB - 1, 256 * KiB, 256 * KiB + 1, 1,
          512 * KiB + 3, 1 * MiB + 7}},
        {"a smaller download after a larger one", {2, 700 * KiB, 1}},
        {"a frame as large as the limit", {4 * MiB}},
    };
    Wire wire(server.port());
    ASSERT_TRUE(wire.handshake());
    std::string boot_a = first_["boot_a"];
    unsigned seed = 80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t size = 0;
        for (uint64_t frame : c.frames)
            size += frame;
        const std::string bytes = vt::pattern(size, seed++);
        std::string frames;
        uint64_t at = 0;
        for (uint64_t frame : c.frames) {
            frames += framed(bytes.substr(at, frame));
            at += frame;
        }
        const std::string hex = hex8(static_cast<uint32_t>(size));
        wire.send(framed(cat("download:", hex)));
        ASSERT_EQ(wire.answer(), cat("DATA", hex));
        wire.send(frames);
        ASSERT_EQ(wire.answer(), "OKAY");

        wire.send(framed("upload"));
        ASSERT_EQ(wire.answer(), cat("DATA", hex));
        EXPECT_EQ(difference(wire.packet(), bytes), "") << "uploaded";
        ASSERT_EQ(wire.answer(), "OKAY");
        wire.send(framed("flash:boot_a"));
        EXPECT_EQ(wire.answer(), "OKAY");
        boot_a = overlaid(boot_a, 0, bytes);
        expect_partitions({{"boot_a", boot_a}});
    }
}

// Memory a download needs that cannot be had, here as a file size limit
// (ulimit -f) keeps the download memory from growing: given for the server
// before a download, it refuses the download before any of it is sent;
// lowered for it while a download arrives, the memory stops taking bytes
// part of the way, as memory that runs out does. Either is a FAIL the
// client is told and a line on the server's standard error, never a signal
// that ends the server. The rest of a download under way is read and let
// go, the connection staying in step; nothing of it is held, to flash or
// to upload, and the next download is held whole.
TEST_F(Fastbootd, MemoryThatCannotBeHadIsAFailAndHoldsNothing)
{
    const std::vector<std::string> args = board();
    Server server(args, "8M");
    ASSERT_READY(server);
    auto limit_files = [&](rlim_t bytes) {
        const rlimit limit{bytes, RLIM_INFINITY};
        ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
    };
    const std::string image = vt::pattern(4 * MiB, 90);
    const std::string hex = hex8(static_cast<uint32_t>(image.size()));
    Wire wire(server.port());
    ASSERT_TRUE(wire.handshake());

    limit_files(2 * MiB);
    wire.send(framed(cat("download:", hex)));
    const std::string refused =
        "cannot hold a download of 4.0 MiB (4194304 bytes) in memory: File too large";
    EXPECT_EQ(wire.answer(), cat("FAIL", refused));
    EXPECT_TRUE(server.says(cat("varnel: ", refused)));

    limit_files(RLIM_INFINITY);
    wire.send(framed(cat("download:", hex)));
    ASSERT_EQ(wire.answer(), cat("DATA", hex));
    // Inside one of the server's receives, not at a frame's edge.
    const uint64_t stop = MiB + 1000;
    limit_files(stop);
    wire.send(framed(image.substr(0, 3 * MiB)) + framed(image.substr(3 * MiB)));
    const std::string failed = cat("cannot hold the download past byte ", std::to_string(stop),
                                   " of its 4.0 MiB (4194304 bytes): File too large");
    EXPECT_EQ(wire.answer(), cat("FAIL", failed));
    EXPECT_TRUE(server.says(cat("varnel: ", failed)));
    limit_files(RLIM_INFINITY);

    wire.send(framed("flash:boot_a"));
    EXPECT_EQ(wire.answer(), "FAILnothing downloaded to flash: the client sends the image first");
    wire.send(framed("upload"));
    EXPECT_EQ(wire.answer(), "FAILnothing to upload: 'fastboot oem stage NAME' stages a partition");
    expect_partitions();

    EXPECT_EQ(wire.download_and_flash(image, "boot_a"), "OKAY");
    expect_partitions({{"boot_a", image}});
}

// ---- reboots ----

TEST_F(Fastbootd, EachRebootRecordsItsCommandBesideTheSlotMetadata)
{
    const struct Case {
        std::vector<std::string> args;
        std::string recorded;  // "" for nothing
        bool ends;             // the server
    } cases[] = {
        {{"reboot", "fastboot"}, "boot-fastboot", false},
        {{"reboot", "bootloader"}, "bootonce-bootloader", true},
        {{"reboot", "recovery"}, "boot-recovery", true},
        {{"reboot"}, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::vector<std::string> args = board();
        ToolRun set = run_tool({"--image", cat("misc=", paths_["misc"]), "bootmsg", "set",
                                "--recovery", "recovery\n--wipe_data", "--layout", "ab"});
        ASSERT_EQ(set.status, 0) << describe(set);
        const std::string before = now("misc");
        Server server(args);
        ASSERT_READY(server);

        vt::ProgramRun run = server.fastboot(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        if (c.ends) {
            ToolRun ended = server.wait();
            EXPECT_EQ(ended.status, 0) << describe(ended);
            EXPECT_NE(ended.err.find("varnel: a reboot was asked for: the server ends\n"),
                      std::string::npos)
                << ended.err;
        } else {
            // The client found the server again as the fastbootd it asked
            // for, and it serves on.
            EXPECT_EQ(server.getvar("is-userspace"), "yes");
        }

        // Only the command field, the first 32 bytes, is the reboot's.
        std::string command = c.recorded;
        command.resize(32, '\0');
        const std::string after = now("misc");
        EXPECT_EQ(difference(after, c.recorded.empty() ? before : overlaid(before, 0, command)),
                  "");
        const json message = boot_message(true);
        EXPECT_EQ(message["command"], c.recorded) << message;
        EXPECT_EQ(message["recovery"], "recovery\n--wipe_data") << message;
        const json metadata = slots();
        EXPECT_EQ(metadata["crc_valid"], true) << metadata;
        EXPECT_EQ(metadata["active"], "a") << metadata;
    }
}

TEST_F(Fastbootd, WithoutSoundSlotMetadataSlotsAreRefusedAndRebootsStillRecorded)
{
    const struct Case {
        const char *what;
        bool damaged;  // or no metadata at all
        std::string refusal;
        std::string set_active;
    } cases[] = {
        {"no metadata", false, "no A/B slot metadata in misc",
         "misc holds no A/B slot metadata at byte 2048 (no magic BACB there)"},
        {"a CRC32 that does not match", true, "misc's A/B slot metadata is damaged (its CRC32)",
         "misc's A/B slot metadata at byte 2048 holds the CRC32 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = board();
        std::string misc = now("misc");
        if (c.damaged)
            misc[2048 + 28] ^= 1;
        else
            misc.replace(2048, 32, std::string(32, '\0'));
        vt::write_file(paths_["misc"], misc);
        first_["misc"] = misc;
        Server server(args);
        ASSERT_READY(server);

        vt::ProgramRun run = server.fastboot({"getvar", "current-slot"});
        EXPECT_NE(run.err.find(cat("FAILED (remote: '", c.refusal, "')")), std::string::npos)
            << run.err;
        // The client gives up on set_active where getvar finds no slots,
        // before it asks.
        {
            Wire wire(server.port());
            ASSERT_TRUE(wire.handshake());
            wire.send(framed("set_active:b"));
            const std::string said = wire.answer();
            EXPECT_EQ(said.rfind("FAIL", 0), 0u) << said;
            EXPECT_NE(said.find(c.set_active), std::string::npos) << said;
        }
        expect_partitions();

        run = server.fastboot({"reboot", "bootloader"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(server.wait().status, 0);
        // Damaged metadata is still where an A/B bootloader looks: the
        // boot message keeps off it, at offset 0. Without any, the record
        // is the library's own, at byte 2048.
        const json message = boot_message(c.damaged);
        EXPECT_EQ(message["command"], "bootonce-bootloader") << message;
        const std::string after = now("misc");
        const uint64_t kept_from = c.damaged ? 2048 : 4 * KiB;
        EXPECT_EQ(difference(after.substr(kept_from), misc.substr(kept_from)), "");
        if (!c.damaged) {
            EXPECT_EQ(difference(after.substr(0, 2048), misc.substr(0, 2048)), "");
        }
    }
}

// ---- erase, set_active, staging, refusals ----

TEST_F(Fastbootd, EraseDiscardsThePartitionNamedAndNoOther)
{
    // An image's erase of 512 KiB or more is a discard on a loop device.
    VT_REQUIRE_LOOP_DEVICES();
    const std::vector<std::string> args = board();
    Server server(args);
    ASSERT_READY(server);

    vt::ProgramRun run = server.fastboot({"erase", "boot_b"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(info_text(run.err).find("erased boot_b"), std::string::npos) << run.err;
    expect_partitions({{"boot_b", std::string(4 * MiB, '\0')}});

    run = server.fastboot({"erase", "vendor"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(info_text(run.err).find(
                  "no image named vendor (the images are boot_a, boot_b, misc, system)"),
              std::string::npos)
        << run.err;
    expect_partitions({{"boot_b", std::string(4 * MiB, '\0')}});
}

TEST_F(Fastbootd, SetActiveAndStagingWorkOnThePartitionsNamed)
{
    const std::vector<std::string> args = board();
    Server server(args);
    ASSERT_READY(server);
    std::map<std::string, std::string> changed;

    vt::ProgramRun run = server.fastboot({"set_active", "b"});
    EXPECT_EQ(run.status, 0) << run.err;
    const json metadata = slots();
    EXPECT_EQ(metadata["crc_valid"], true) << metadata;
    EXPECT_EQ(metadata["active"], "b") << metadata;
    EXPECT_EQ(server.getvar("current-slot"), "b");
    changed["misc"] = now("misc");
    EXPECT_EQ(difference(changed["misc"],
                         overlaid(first_["misc"], 2048, changed["misc"].substr(2048, 32))),
              "")
        << "set_active wrote beside the slot metadata";
    // The client flashes the slot the server now calls current.
    const std::string boot = vt::pattern(600 * KiB, 80);
    run = server.fastboot({"flash", "boot", put("boot.raw", boot)});
    EXPECT_EQ(run.status, 0) << run.err;
    changed["boot_b"] = overlaid(first_["boot_b"], 0, boot);
    expect_partitions(changed);

    run = server.fastboot({"oem", "stage", "misc"});
    EXPECT_EQ(run.status, 0) << run.err;
    run = server.fastboot({"get_staged", "/images/staged"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(difference(vt::read_file("/images/staged"), now("misc")), "");
    expect_partitions(changed);
}

TEST_F(Fastbootd, WhatCannotBeDoneHereIsRefusedWithItsReasonAndChangesNothing)
{
    const std::vector<std::string> args = board();
    Server server(args);
    ASSERT_READY(server);
    const std::string kernel = put("kernel", vt::pattern(8 * KiB, 90));
    const struct Case {
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {{"get_staged", "/images/nothing"},
         "nothing to upload: 'fastboot oem stage NAME' stages a partition"},
        {{"boot", kernel}, "no kernel execution here: flash the image, then reboot"},
        {{"create-logical-partition", "vendor", "4096"},
         "no image named super (the images are boot_a, boot_b, misc, system)"},
        {{"oem", "stage", "boot_a"},
         "boot_a holds 4.0 MiB, more than the download limit 1.0 MiB (--download-limit)"},
        {{"oem", "stage", "vendor"}, "no partition named vendor"},
        {{"oem", "unlock"}, "unknown oem command: varnel knows oem stage NAME"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(cat(c.args[0], " ", c.args[1]));
        vt::ProgramRun run = server.fastboot(c.args);
        EXPECT_EQ(run.status, 1) << run.err;
        // A refusal too long for one response comes whole in INFO lines.
        const std::string whole =
            run.err.find("(bootloader) ") != std::string::npos ? info_text(run.err) : run.err;
        EXPECT_NE(whole.find(c.refusal), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("remote: '"), std::string::npos) << run.err;
        expect_partitions();
    }
    EXPECT_NE(access("/images/nothing", F_OK), 0) << "a refused upload left a file";
}

// ---- a disk ----

TEST_F(Fastbootd, FlashesAPartitionOfAGptDiskByItsName)
{
    VT_REQUIRE_LOOP_DEVICES();
    if (access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/sgdisk (Debian: gdisk)";
    const struct {
        const char *name;
        uint64_t start;  // sectors
        uint64_t size;
    } table[] = {
        {"boot_a", 2048, 4 * MiB},
        {"boot_b", 10240, 4 * MiB},
        {"misc", 18432, 1 * MiB},
        {"system", 20480, 8 * MiB},
    };
    const std::string disk = put("board.img", vt::pattern(24 * MiB, 100));
    paths_["board"] = disk;
    std::vector<std::string> argv = {"/usr/sbin/sgdisk"};
    for (size_t i = 0; i < std::size(table); i++) {
        const std::string n = std::to_string(i + 1);
        argv.push_back(cat("-n", n, ":", std::to_string(table[i].start), ":+",
                           std::to_string(table[i].size / KiB), "K"));
        argv.push_back(cat("-c", n, ":", table[i].name));
    }
    argv.push_back(disk);
    std::string said;
    ASSERT_EQ(vt::run_program(argv, &said), 0) << said;
    const std::string before = vt::read_file(disk);
    const std::string image = vt::pattern(3 * MiB + 4 * KiB, 101);
    const std::string path = put("system.raw", image);

    Server server({"--disk", disk});
    ASSERT_READY(server);
    EXPECT_EQ(server.getvar("partition-size:system"), "0x800000");
    EXPECT_EQ(server.getvar("has-slot:boot"), "yes");
    vt::ProgramRun run = server.fastboot({"flash", "system", path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Sending sparse 'system' 1/"), std::string::npos) << run.err;
    run = server.fastboot({"reboot"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(server.wait().status, 0);

    EXPECT_EQ(difference(vt::read_file(disk), overlaid(before, table[3].start * 512, image)), "");
}

// ---- what no client sends ----

TEST_F(Fastbootd, WhatNoClientSendsIsAnsweredOrLetGoAndTheNextClientIsServed)
{
    const std::vector<std::string> args = board();
    Server server(args);
    ASSERT_READY(server);
    const struct Case {
        const char *what;
        bool handshake;
        // Each step's bytes, then the packet it is answered with ("" for
        // none).
        std::vector<std::pair<std::string, std::string>> steps;
        bool let_go;
    } cases[] = {
        {"another protocol where the handshake goes",
         false,
         {{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""}},
         true},
        {"half a handshake, and the client closes", false, {{"FB", ""}}, false},
        {"a packet longer than any command",
         true,
         {{framed_length(4097), "FAILa command is 1 to 4096 bytes, not 4097"}},
         true},
        {"a packet of no bytes",
         true,
         {{framed(""), "FAILa command is 1 to 4096 bytes, not 0"}},
         true},
        {"a frame longer than its download",
         true,
         {{framed("download:00000010"), "DATA00000010"},
          {framed(std::string(32, 'x')), "FAILa frame of 32 bytes, where 16 were to come"}},
         true},
        {"a download over the limit",
         true,
         {{framed("download:00100001"),
           "FAIL0x00100001 bytes is more than max-download-size 0x100000"},
          {framed("getvar:is-userspace"), "OKAYyes"}},
         false},
        {"a download size that is no number",
         true,
         {{framed("download:1x"), "FAILdownload:SIZE takes 8 hexadecimal digits, from 00000001"},
          {framed("getvar:max-download-size"), "OKAY0x100000"}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            Wire wire(server.port());
            if (c.handshake) {
                ASSERT_TRUE(wire.handshake());
            }
            for (const auto &[bytes, answer] : c.steps) {
                wire.send(bytes);
                if (!answer.empty()) {
                    EXPECT_EQ(wire.answer(), answer);
                }
            }
            if (c.let_go) {
                EXPECT_TRUE(wire.let_go()) << "the server kept the connection";
            }
        }
        EXPECT_EQ(server.getvar("is-userspace"), "yes") << "the next client was not served";
    }
    expect_partitions();
}

// ---- builds' checks and the device's own facts ----

namespace builds {

// The boot loader's parameters as the server finds them: a file of the
// test's over /proc/cmdline (and over /proc/bootconfig, where the kernel
// has one, so that the machine's own say nothing), in the sandbox's mount
// namespace, for as long as this lives.
class BootParameters {
public:
    explicit BootParameters(const std::string &cmdline)
    {
        cover("/proc/cmdline", "/images/cmdline", cmdline);
        if (access("/proc/bootconfig", F_OK) == 0)
            cover("/proc/bootconfig", "/images/bootconfig", "");
    }
    BootParameters(const BootParameters &) = delete;
    BootParameters &operator=(const BootParameters &) = delete;
    ~BootParameters()
    {
        for (auto path = covered_.rbegin(); path != covered_.rend(); ++path)
            umount2(path->c_str(), MNT_DETACH);
    }

private:
    void cover(const std::string &path, const std::string &file, const std::string &text)
    {
        vt::write_file(file, text);
        if (mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0)
            covered_.push_back(path);
        else
            ADD_FAILURE() << "cannot cover " << path << ": " << std::strerror(errno);
    }

    std::vector<std::string> covered_;
};

// A sparse image of sparse_image()'s, its header's counts as given.
std::string with_counts(std::string image, uint32_t total_blocks, uint32_t total_chunks)
{
    image.replace(16, 4, le(total_blocks, 4));
    image.replace(20, 4, le(total_chunks, 4));
    return image;
}

}  // namespace builds

// A build as the build system leaves it, a folder and its zip, for the
// board `board`: android-info.txt, boot.img and system.img, which the
// client's flashall and update flash onto boot of the current slot and
// system once getvar product says the board.
TEST_F(Fastbootd, ABuildForTheBoardTheDeviceNamesIsFlashedByFlashallAndUpdate)
{
    if (access("/usr/bin/zip", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/zip (Debian: zip)";
    const std::vector<std::string> args = board();
    const std::string boot = vt::pattern(600 * KiB, 110);
    const std::string system = vt::pattern(2 * MiB + 4 * KiB, 111);
    auto build = [&](const std::string &name, const std::string &board_name) {
        const std::string folder = cat("/images/", name);
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
        vt::write_file(folder + "/android-info.txt", cat("require board=", board_name, "\n"));
        vt::write_file(folder + "/boot.img", boot);
        vt::write_file(folder + "/system.img", system);
        std::string said;
        EXPECT_EQ(vt::run_program({"/usr/bin/zip", "-q", "-j", folder + ".zip",
                                   folder + "/android-info.txt", folder + "/boot.img",
                                   folder + "/system.img"},
                                  &said),
                  0)
            << said;
        return folder;
    };
    const std::string sargo = build("sargo", "sargo");
    const std::string other = build("other", "otherboard");

    const struct Case {
        const char *what;
        std::string cmdline;
        std::vector<std::string> options;
        std::string serialno;  // "" where the machine's is answered
        std::string warning;   // on the server's standard error
    } cases[] = {
        {"--product and --serialno, over what the kernel says",
         "androidboot.product=kernels androidboot.serialno=kernels",
         {"--product", "sargo", "--serialno", "SER-1"},
         "SER-1",
         ""},
        {"androidboot.product and androidboot.serialno on the kernel's command line",
         "console=ttyS0 androidboot.product=sargo \"androidboot.serialno=SER 2\" quiet",
         {},
         "SER 2",
         ""},
        {"androidboot.device where no product is given",
         "quiet androidboot.device=sargo",
         {},
         "",
         ""},
        {"a product that would drive a terminal, passed over for the device",
         "androidboot.product=sar\x1b[2Jgo androidboot.device=sargo",
         {},
         "",
         "varnel: warning: androidboot.product in /proc/cmdline is not taken: 'sar\\x1b[2Jgo' "
         "holds the byte 0x1b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        builds::BootParameters parameters(c.cmdline);
        for (const std::vector<std::string> &flash :
             {std::vector<std::string>{"/usr/bin/env", cat("ANDROID_PRODUCT_OUT=", sargo),
                                       "/usr/bin/timeout", "60", "/usr/bin/fastboot", "-s", "",
                                       "flashall"},
              std::vector<std::string>{"/usr/bin/timeout", "60", "/usr/bin/fastboot", "-s", "",
                                       "update", sargo + ".zip"}}) {
            SCOPED_TRACE(flash.back());
            restore();
            Server server(args, "1M", c.options);
            ASSERT_READY(server);
            if (!c.warning.empty()) {
                EXPECT_TRUE(server.says(c.warning));
            }
            EXPECT_EQ(server.getvar("product"), "sargo");
            if (!c.serialno.empty()) {
                EXPECT_EQ(server.getvar("serialno"), c.serialno);
            }
            std::vector<std::string> argv = flash;
            *std::find(argv.begin(), argv.end(), "") =
                cat("tcp:127.0.0.1:", std::to_string(server.port()));
            vt::ProgramRun run = vt::run_process(argv);
            EXPECT_EQ(run.status, 0) << run.err;
            // Each ends with a reboot, which ends the server.
            const ToolRun ended = server.wait();
            EXPECT_EQ(ended.status, 0) << describe(ended);
            EXPECT_EQ(difference(now("boot_a"), overlaid(first_["boot_a"], 0, boot)), "");
            EXPECT_EQ(difference(now("system"), overlaid(first_["system"], 0, system)), "");
            EXPECT_EQ(difference(now("boot_b"), first_["boot_b"]), "");
            EXPECT_EQ(slots()["active"], "a");
        }
    }

    // A build for another board is stopped by the client before anything
    // is written, --force or not.
    restore();
    Server server(args, "1M", {"--product", "sargo"});
    ASSERT_READY(server);
    for (const std::vector<std::string> &update :
         {std::vector<std::string>{"update", other + ".zip"},
          std::vector<std::string>{"--force", "update", other + ".zip"}}) {
        vt::ProgramRun run = server.fastboot(update);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("Update requires 'otherboard'."), std::string::npos) << run.err;
        expect_partitions();
    }
    EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
    EXPECT_EQ(server.wait().status, 0);
}

TEST_F(Fastbootd, NamesTheClientCouldNotCompareAreRefusedBeforeTheServerStarts)
{
    const std::vector<std::string> args = board();
    const struct {
        std::vector<std::string> options;
        std::string refusal;
    } cases[] = {
        {{"--product", ""}, "varnel: --product: it is empty\n"},
        {{"--product", "sar\tgo"},
         "varnel: --product: 'sar\\tgo' holds the byte 0x09, where a name is printable ASCII, "
         "answered as it is\n"},
        {{"--serialno", "\xc3\xa9t\xc3\xa9"},
         "varnel: --serialno: '\xc3\xa9t\xc3\xa9' holds the byte 0xc3, where a name is printable "
         "ASCII, answered as it is\n"},
        {{"--product", std::string(53, 'p')},
         cat("varnel: --product: '", std::string(53, 'p'),
             "' is 53 bytes, more than the 52 that getvar all's line product:VALUE has room for "
             "in a response of 64 bytes\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[1]);
        std::vector<std::string> argv = args;
        argv.push_back("fastbootd");
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const ToolRun run = run_tool(argv);
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_EQ(run.err.rfind(c.refusal, 0), 0u) << describe(run);
    }
    // 52 bytes are a name getvar all still shows.
    Server server(args, "1M", {"--product", std::string(52, 'p')});
    ASSERT_READY(server);
    EXPECT_NE(server.fastboot({"getvar", "all"}).err.find(cat("product:", std::string(52, 'p'))),
              std::string::npos);
    EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
    EXPECT_EQ(server.wait().status, 0);
}

// fastboot reboot fastboot, then fastboot reboot: the command the first
// recorded must not bring the machine back to fastboot at its next boot.
TEST_F(Fastbootd, ARebootToTheSystemClearsTheCommandThatWouldBringItBack)
{
    for (bool ab : {true, false}) {
        SCOPED_TRACE(ab ? "an A/B misc" : "a misc without slot metadata");
        const std::vector<std::string> args = board();
        if (!ab) {
            std::string misc = now("misc");
            misc.replace(2048, 32, std::string(32, '\0'));
            vt::write_file(paths_["misc"], misc);
        }
        ToolRun set =
            run_tool({"--image", cat("misc=", paths_["misc"]), "bootmsg", "set", "--recovery",
                      "recovery\n--wipe_cache", "--layout", ab ? "ab" : "legacy"});
        ASSERT_EQ(set.status, 0) << describe(set);
        const std::string before = now("misc");
        Server server(args);
        ASSERT_READY(server);

        vt::ProgramRun run = server.fastboot({"reboot", "fastboot"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(boot_message(ab)["command"], "boot-fastboot");
        run = server.fastboot({"reboot"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(info_text(run.err).find(
                      "clearing the boot command 'boot-fastboot' in misc, for the system to boot"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(server.wait().status, 0);

        // The command field as it was, zeros; every other byte too.
        const json message = boot_message(ab);
        EXPECT_EQ(message["command"], "") << message;
        EXPECT_EQ(message["recovery"], "recovery\n--wipe_cache") << message;
        EXPECT_EQ(difference(now("misc"), before), "");
    }

    // Bytes of another's where the record would be hold no command to
    // clear: nothing is written.
    const std::vector<std::string> args = board();
    const std::string misc = vt::pattern(MiB, 5);
    vt::write_file(paths_["misc"], misc);
    Server server(args);
    ASSERT_READY(server);
    vt::ProgramRun run = server.fastboot({"reboot"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("(bootloader) "), std::string::npos) << run.err;
    EXPECT_EQ(server.wait().status, 0);
    EXPECT_EQ(difference(now("misc"), misc), "");

    // Partitions the server can no longer read (an image gone) keep no
    // reboot to the system from going: it is the way out; one that records
    // a command fails, as it cannot record it.
    for (bool to_system : {true, false}) {
        SCOPED_TRACE(to_system ? "reboot" : "reboot bootloader");
        Server gone(args);
        ASSERT_READY(gone);
        const std::string away = paths_["misc"] + ".away";
        ASSERT_EQ(rename(paths_["misc"].c_str(), away.c_str()), 0);
        run = gone.fastboot(to_system ? std::vector<std::string>{"reboot"}
                                      : std::vector<std::string>{"reboot", "bootloader"});
        ASSERT_EQ(rename(away.c_str(), paths_["misc"].c_str()), 0);
        if (to_system) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(info_text(run.err).find("no boot command cleared: "), std::string::npos)
                << run.err;
            EXPECT_EQ(gone.wait().status, 0);
        } else {
            EXPECT_NE(run.status, 0) << run.err;
            EXPECT_EQ(gone.fastboot({"reboot"}).status, 0);
            EXPECT_EQ(gone.wait().status, 0);
        }
        EXPECT_EQ(difference(now("misc"), misc), "");
    }
}

// fastboot erase misc, then the slot commands: the client reads the
// current slot from the metadata, which nothing over fastboot writes anew.
TEST_F(Fastbootd, EraseOfMiscKeepsTheSlotMetadataTheClientReads)
{
    VT_REQUIRE_LOOP_DEVICES();
    const struct Case {
        const char *what;
        uint64_t size;
        bool damaged;
    } cases[] = {
        {"a misc of two I/O blocks", MiB, false},
        {"a misc of one I/O block", 64 * KiB, false},
        {"damaged metadata, which a bootloader resets anyway", MiB, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = board();
        std::string misc = now("misc").substr(0, c.size);
        if (c.damaged)
            misc[2048 + 28] ^= 1;
        vt::write_file(paths_["misc"], misc);
        ToolRun set = run_tool({"--image", cat("misc=", paths_["misc"]), "bootmsg", "set",
                                "--command", "boot-recovery", "--layout", "ab"});
        ASSERT_EQ(set.status, 0) << describe(set);
        const std::string metadata = now("misc").substr(2048, 32);
        Server server(args);
        ASSERT_READY(server);

        vt::ProgramRun run = server.fastboot({"erase", "misc"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::string erased(c.size, '\0');
        const std::string kept = "kept A/B slot metadata at byte 2048 (version 1, 2 slots, slot a "
                                 "active) in misc, which the client's slot commands read";
        if (c.damaged) {
            EXPECT_EQ(info_text(run.err).find("kept "), std::string::npos) << run.err;
            EXPECT_EQ(difference(now("misc"), erased), "");
            EXPECT_NE(server.fastboot({"getvar", "current-slot"}).err.find("no A/B slot metadata"),
                      std::string::npos);
        } else {
            EXPECT_NE(info_text(run.err).find(kept), std::string::npos) << run.err;
            EXPECT_EQ(difference(now("misc"), overlaid(erased, 2048, metadata)), "");
            EXPECT_EQ(server.getvar("current-slot"), "a");
            run = server.fastboot({"set_active", "b"});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(server.getvar("current-slot"), "b");
        }
        EXPECT_EQ(server.fastboot({"reboot"}).status, 0);
        EXPECT_EQ(server.wait().status, 0);
    }
}

TEST_F(Fastbootd, FlashingIsAnsweredAsADeviceThatIsUnlockedAndStaysSo)
{
    const std::vector<std::string> args = board();
    Server server(args);
    ASSERT_READY(server);
    const struct {
        std::string words;
        int status;
        std::string said;
    } cases[] = {
        {"unlock", 0, "(bootloader) unlocked already: every partition is written as it is"},
        {"unlock_critical", 0, "(bootloader) unlocked already"},
        {"get_unlock_ability", 0, "(bootloader) get_unlock_ability: 1\n"},
        {"lock", 1,
         "no lock here: varnel writes every partition root may write, and the bootloader's lock "
         "is the bootloader's to keep"},
        {"lock_critical", 1, "no lock here: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        vt::ProgramRun run = server.fastboot({"flashing", c.words});
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string where = c.status == 0 ? run.err : info_text(run.err);
        EXPECT_NE(where.find(c.said), std::string::npos) << run.err;
    }
    EXPECT_EQ(server.getvar("unlocked"), "yes");
    // Image files tell the kernel's nothing: the library's I/O block, the
    // sector.
    EXPECT_EQ(server.getvar("erase-block-size"), "0x80000");
    EXPECT_EQ(server.getvar("logical-block-size"), "0x200");
    expect_partitions();
}

// The block sizes the client gives mke2fs, as the kernel tells them of
// each partition's disk: a whole disk's own queue, a partition's disk's.
TEST_F(Fastbootd, BlockSizesAreTheLargestTheKernelTellsOfThePartitionsDisks)
{
    VT_REQUIRE_LOOP_DEVICES();
    const vt::LoopDevice &userdata = sandbox.add_loop_partition("userdata", 4 * MiB);
    const vt::LoopDevice &cache = sandbox.add_loop_partition("cache", 2 * MiB);
    // A /sys of the test's own: userdata a partition of the disk 8:0,
    // cache a whole disk.
    auto queue = [](const std::string &folder, uint64_t erase, uint64_t logical) {
        ASSERT_EQ(vt::run_program({"/bin/mkdir", "-p", folder + "/queue"}), 0);
        vt::write_file(folder + "/queue/discard_granularity", cat(std::to_string(erase), "\n"));
        vt::write_file(folder + "/queue/logical_block_size", cat(std::to_string(logical), "\n"));
    };
    const std::string disk = "/sys/devices/virtual/block/sdz";
    const std::string part = disk + "/sdz1";
    ASSERT_EQ(vt::run_program({"/bin/mkdir", "-p", part, "/sys/dev/block"}), 0);
    vt::write_file(disk + "/dev", "8:0\n");
    vt::write_file(part + "/dev", cat("7:", std::to_string(userdata.number()), "\n"));
    vt::write_file(part + "/partition", "1\n");
    queue(disk, 4 * MiB, 4096);
    queue("/sys/devices/virtual/block/" + cache.kernel_name(), 512 * KiB, 512);
    ASSERT_EQ(symlink("../../devices/virtual/block/sdz", "/sys/dev/block/8:0"), 0);
    ASSERT_EQ(symlink("../../devices/virtual/block/sdz/sdz1",
                      cat("/sys/dev/block/7:", std::to_string(userdata.number())).c_str()),
              0);
    ASSERT_EQ(symlink(cat("../../devices/virtual/block/", cache.kernel_name()).c_str(),
                      cat("/sys/dev/block/7:", std::to_string(cache.number())).c_str()),
              0);
    Server server({});
    ASSERT_READY(server);
    EXPECT_EQ(server.getvar("erase-block-size"), "0x400000");
    EXPECT_EQ(server.getvar("logical-block-size"), "0x1000");
    // A disk that takes no discards tells no erase block.
    queue(disk, 0, 512);
    EXPECT_EQ(server.getvar("erase-block-size"), "0x80000");
    EXPECT_EQ(server.getvar("logical-block-size"), "0x200");
}

// Debian's client cuts a raw file over the limit whose size is not a
// multiple of 4096 into pieces that each lack their last chunk, the
// DONT_CARE over the rest of the image: each is flashed as it is, the
// partition past the image as it was.
TEST_F(Fastbootd, ARawFileOfAnOddSizeOverTheLimitIsFlashedWhole)
{
    const std::vector<std::string> args = board();
    const std::string image = vt::pattern(3 * MiB + 1234, 120);
    Server server(args);
    ASSERT_READY(server);
    vt::ProgramRun run = server.fastboot({"--slot=b", "flash", "boot", put("odd.raw", image)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(occurrences(run.err, "Sending sparse 'boot_b' "), 4u) << run.err;
    EXPECT_EQ(occurrences(run.err, "(bootloader) wrote the download onto boot_b"), 4u) << run.err;
    // Its last block comes whole from the client, zeros after the file.
    const std::string last_block = std::string(4096 - 1234, '\0');
    expect_partitions({{"boot_b", overlaid(first_["boot_b"], 0, image + last_block)}});

    // A piece cut in any other way is no whole download.
    const std::string data = vt::pattern(2 * kSparseBlock, 121);
    const std::string one = sparse_image({{kRaw, 2, data}});
    const uint64_t after_one = one.size();
    const struct {
        const char *what;
        std::string piece;
        std::string refusal;
    } cases[] = {
        {"cut inside its last chunk", builds::with_counts(one, 10, 2).substr(0, after_one - 100),
         cat("the download at offset ", std::to_string(after_one - 100),
             ": the input ends inside a RAW chunk")},
        {"two chunks short", builds::with_counts(one, 10, 3),
         cat("the download at offset ", std::to_string(after_one),
             ": the input ends after 1 of total_chunks 3 chunks")},
        {"one short, every block covered", builds::with_counts(one, 2, 2),
         cat("the download at offset ", std::to_string(after_one),
             ": the input ends after 1 of total_chunks 2 chunks")},
    };
    Wire wire(server.port());
    ASSERT_TRUE(wire.handshake());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string said = wire.download_and_flash(c.piece, "boot_a");
        EXPECT_EQ(said.rfind("FAIL", 0), 0u) << said;
        EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
    }
    expect_partitions({{"boot_b", overlaid(first_["boot_b"], 0, image + last_block)}});
}

// update-super takes super's name alone, and a download to take the layout
// of; and what this device cannot do stays refused: a device without super
// holds no logical partitions, and none has Virtual A/B snapshots. A
// download refused by update-super is let go, as a flash lets it go.
TEST_F(Fastbootd, UpdateSuperTakesSuperAndADownloadAndSnapshotsAreRefused)
{
    const std::vector<std::string> args = board();
    Server server(args);
    ASSERT_READY(server);
    Wire wire(server.port());
    ASSERT_TRUE(wire.handshake());
    const struct {
        std::string command;
        std::string answer;
    } cases[] = {
        {"getvar:super-partition-name", "FAILno partition named super to hold logical partitions"},
        {"update-super:system",
         "FAILupdate-super takes super, the partition that holds the logical partitions' metadata "
         "(getvar super-partition-name), not 'system'"},
        {"update-super:super", "FAILnothing downloaded to update super with: the client sends "
                               "super_empty.img first"},
        {"download:00000010", "DATA00000010"},
        {std::string(16, 'x'), "OKAY"},
        {"update-super:super:wipe",
         "FAILno image named super (the images are boot_a, boot_b, misc, system)"},
        {"flash:boot_a", "FAILnothing downloaded to flash: the client sends the image first"},
        {"snapshot-update", "FAILno Virtual A/B snapshots on this device"},
        {"snapshot-update:cancel", "FAILno Virtual A/B snapshots on this device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        wire.send(framed(c.command));
        EXPECT_EQ(wire.answer(), c.answer);
    }
    expect_partitions();
}

}  // namespace
