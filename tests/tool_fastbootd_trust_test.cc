// SPDX-License-Identifier: Apache-2.0
// Whom varnel fastbootd serves, and for how long. In a network namespace
// of the test's own, with a veth whose addresses are this machine's (its
// other end goes nowhere) and a local route's range: clients of user
// 65534, their sockets made by a process of that user's, from every
// address of the machine, over IPv4 and IPv6, refused without holding the
// server while root's real client is served; sockets closed or reset
// before the server takes them; clients silent or sending in pieces
// against --patience; and the bytes a command could hide from the server's
// log or send to the client's terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_support.h"

namespace {

using vt::UniqueFd;

constexpr uid_t kNobody = 65534;
// The namespace is the test's own: no other program holds its ports.
constexpr uint16_t kPort = 5554;
// The veth's addresses: the machine's own, and no loopback's.
constexpr char kVeth4[] = "10.98.0.1";
constexpr char kVeth6[] = "fd98::1";
// A local route's range (AnyIP): the machine's own, no interface's.
constexpr char kLocalRange[] = "10.99.0.0/24";
constexpr char kInLocalRange[] = "10.99.0.9";
constexpr char kMisc[] = "/images/misc.img";
const std::string kRefusal = "FAILuser 65534 is not served here: only root is";

template <typename... Texts> std::string cat(const Texts &...texts)
{
    std::string out;
    (out += ... += texts);
    return out;
}

// A socket's address: "::ffff:10.98.0.1" with AF_INET6 is an IPv6
// socket's IPv4-mapped one.
struct Address {
    int family;
    const char *host;
};
const Address kLoopback4 = {AF_INET, "127.0.0.1"};

socklen_t socket_address(const Address &address, uint16_t port, sockaddr_storage *storage)
{
    *storage = {};
    if (address.family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(*storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, address.host, &v4.sin_addr), 1) << address.host;
        return sizeof(v4);
    }
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(*storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, address.host, &v6.sin6_addr), 1) << address.host;
    return sizeof(v6);
}

// A message of one byte that carries a descriptor (SCM_RIGHTS).
struct FdMessage {
    FdMessage()
    {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;

    char byte = 0;
    iovec part = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
};

// A TCP socket bound to `source`, made by a process of `uid`'s and handed
// over: the kernel lists it as that user's, whoever holds it after.
UniqueFd socket_of(uid_t uid, const Address &source)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return UniqueFd();
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);
    sockaddr_storage at;
    const socklen_t length = socket_address(source, 0, &at);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(1);
        int fd = socket(source.family, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), length) != 0)
            _exit(2);
        FdMessage message;
        cmsghdr *rights = CMSG_FIRSTHDR(&message.header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
        _exit(sendmsg(theirs.get(), &message.header, 0) == 1 ? 0 : 3);
    }
    theirs.reset();
    UniqueFd handed;
    FdMessage message;
    if (child > 0 && recvmsg(ours.get(), &message.header, MSG_CMSG_CLOEXEC) == 1) {
        const cmsghdr *rights = CMSG_FIRSTHDR(&message.header);
        int fd = -1;
        if (rights && rights->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(rights), sizeof(int));
        handed.reset(fd);
    }
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << "no socket of user " << uid << "'s at " << source.host
                         << " (1: the user, 2: the socket or its address)";
    return handed;
}

// A packet as it goes over TCP: 8 bytes of length, big-endian, first.
std::string frame(const std::string &payload)
{
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((payload.size() >> shift) & 0xFF);
    return out + payload;
}

// A connection to the server at `server`, each wait for it bounded.
class Peer {
public:
    Peer(UniqueFd fd, const Address &server) : fd_(std::move(fd))
    {
        timeval wait{};
        wait.tv_sec = 20;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
        sockaddr_storage at;
        const socklen_t length = socket_address(server, kPort, &at);
        EXPECT_EQ(connect(fd_.get(), reinterpret_cast<sockaddr *>(&at), length), 0)
            << server.host << ": " << std::strerror(errno);
    }

    uint16_t port() const
    {
        sockaddr_storage own{};
        socklen_t length = sizeof(own);
        getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&own), &length);
        return ntohs(own.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(own).sin_port
                                              : reinterpret_cast<sockaddr_in6 &>(own).sin6_port);
    }
    // False once the server has closed the connection. A blocking socket
    // sends all or fails.
    bool send(const std::string &bytes)
    {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next packet, or "<closed>" where the server closed the
    // connection (or fell silent) first.
    std::string packet()
    {
        const std::string length = take(8);
        if (length.size() < 8)
            return "<closed>";
        uint64_t n = 0;
        for (char c : length)
            n = n << 8 | static_cast<unsigned char>(c);
        return n > 4096 ? "<too long>" : take(static_cast<size_t>(n));
    }
    bool handshake() { return send("FB01") && take(4) == "FB01"; }
    // The answer to `command`: the first packet that is no INFO.
    std::string say(const std::string &command)
    {
        send(frame(command));
        std::string said;
        while ((said = packet()).rfind("INFO", 0) == 0) {
        }
        return said;
    }
    // Its close resets the connection instead of ending it.
    void reset_at_close()
    {
        linger now = {1, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    }

private:
    // `length` bytes, fewer where the connection ends or falls silent.
    std::string take(size_t length)
    {
        std::string out(length, '\0');
        ssize_t n;
        while ((n = recv(fd_.get(), out.data(), length, MSG_WAITALL)) < 0 && errno == EINTR) {
        }
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

    UniqueFd fd_;
};

class FastbootdTrust : public vt::SandboxTest {
protected:
    void SetUp() override
    {
        vt::SandboxTest::SetUp();
        if (IsSkipped())
            return;
        if (!sandbox.real_root())
            GTEST_SKIP()
                << "needs root: the clients are another user's, the network the test's own";
        for (const char *program : {"/usr/bin/fastboot", "/usr/bin/timeout", "/usr/sbin/ip"}) {
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << "needs " << program << " (Debian: fastboot, coreutils, iproute2)";
        }
        home_.reset(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(home_) << std::strerror(errno);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        const std::vector<std::vector<std::string>> network = {
            {"link", "set", "lo", "up"},
            {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
            {"addr", "add", cat(kVeth4, "/24"), "dev", "v0"},
            {"-6", "addr", "add", cat(kVeth6, "/64"), "dev", "v0", "nodad"},
            {"link", "set", "v0", "up"},
            {"route", "add", "local", kLocalRange, "dev", "lo"},
        };
        for (const auto &words : network) {
            std::vector<std::string> argv = {"/usr/sbin/ip"};
            argv.insert(argv.end(), words.begin(), words.end());
            std::string said;
            ASSERT_EQ(vt::run_program(argv, &said), 0) << said;
        }
        vt::write_file(kMisc, vt::pattern(1024 * 1024, 7));
        misc_ = vt::read_file(kMisc);
    }
    void TearDown() override
    {
        server_.reset();
        if (home_) {
            EXPECT_EQ(setns(home_.get(), CLONE_NEWNET), 0) << std::strerror(errno);
        }
    }

    // varnel fastbootd on misc with `options`, once it says it is ready.
    void serve(const std::vector<std::string> &options)
    {
        std::vector<std::string> args = {"--image", cat("misc=", kMisc), "fastbootd"};
        args.insert(args.end(), options.begin(), options.end());
        server_ = std::make_unique<vt::WatchedTool>(args);
        ASSERT_TRUE(server_->shows("varnel: fastboot server at ")) << server_->wait().err;
    }
    // Whether the server has logged `line`, waiting a generous while.
    bool logged(const std::string &line) { return server_->shows(line + "\n"); }
    // Debian's client, as root, at 127.0.0.1.
    vt::ProgramRun fastboot(const std::vector<std::string> &args,
                            const vt::ProgramOptions &options = {})
    {
        std::vector<std::string> argv = {"/usr/bin/timeout", "60", "/usr/bin/fastboot", "-s",
                                         cat("tcp:127.0.0.1:", std::to_string(kPort))};
        argv.insert(argv.end(), args.begin(), args.end());
        return vt::run_process(argv, options);
    }
    void expect_root_served()
    {
        vt::ProgramRun run = fastboot({"getvar", "is-userspace"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("is-userspace: yes"), std::string::npos) << run.err;
    }
    void expect_misc_untouched() { EXPECT_TRUE(vt::read_file(kMisc) == misc_) << "misc changed"; }

    std::unique_ptr<vt::WatchedTool> server_;

private:
    UniqueFd home_;
    std::string misc_;
};

TEST_F(FastbootdTrust, AnotherUsersClientFromAnyAddressOfTheMachineIsRefusedAndHoldsNoOne)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--listen", cat("127.0.0.1:", std::to_string(kPort))}));
    for (const char *source : {"127.0.0.1", kVeth4}) {
        SCOPED_TRACE(source);
        Peer other(socket_of(kNobody, {AF_INET, source}), kLoopback4);
        EXPECT_TRUE(logged(cat("varnel: ", source, ":", std::to_string(other.port()),
                               " refused: user 65534 is not served here: only root is")));
        // It holds its connection and says nothing: root's client is served
        // all the same, and at once.
        expect_root_served();
        // It is answered still: its handshake, and each command FAIL.
        EXPECT_TRUE(other.handshake());
        EXPECT_EQ(other.say("download:00001000"), kRefusal);
        EXPECT_EQ(other.say("flash:misc"), kRefusal);
        EXPECT_EQ(other.say("oem stage misc"), kRefusal);
        expect_misc_untouched();
    }
    // Debian's client, run by that user, ends with the refusal rather than
    // finding the connection closed.
    const std::string image = "/images/new.img";
    vt::write_file(image, vt::pattern(4096, 8));
    vt::ProgramRun run = fastboot({"flash", "misc", image}, {.uid = kNobody});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(cat("FAILED (remote: '", kRefusal.substr(4), "')")), std::string::npos)
        << run.err;
    expect_misc_untouched();
}

TEST_F(FastbootdTrust, AClientWhoseSocketIsGoneBeforeItIsTakenIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--listen", cat("127.0.0.1:", std::to_string(kPort))}));
    const std::string flash = cat("FB01", frame("download:00001000"),
                                  frame(std::string(4096, '\xaa')), frame("flash:misc"));
    // A socket closed is listed without its process, as root's (uid 0),
    // while its connection ends; one reset is listed no more.
    const std::string closed = "the client's socket is closed: its user cannot be told";
    const std::string reset =
        "the client's socket is not listed (closed, or reset): its user cannot be told";
    const struct Case {
        const char *source;
        bool reset;
        const std::string &refusal;
    } cases[] = {
        {"127.0.0.1", false, closed}, {kVeth4, false, closed},      {"127.0.0.1", true, reset},
        {kVeth4, true, reset},        {kInLocalRange, true, reset},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(cat(c.source, c.reset ? ", reset" : ", closed"));
        uint16_t port;
        {
            // Root's client holds the server while the other user's
            // connects, sends all it has to say and goes.
            Peer root(socket_of(0, kLoopback4), kLoopback4);
            ASSERT_TRUE(root.handshake());
            Peer other(socket_of(kNobody, {AF_INET, c.source}), kLoopback4);
            port = other.port();
            EXPECT_TRUE(other.send(flash));
            if (c.reset)
                other.reset_at_close();
        }
        EXPECT_TRUE(
            logged(cat("varnel: ", c.source, ":", std::to_string(port), " refused: ", c.refusal)));
        expect_root_served();
        expect_misc_untouched();
    }
}

TEST_F(FastbootdTrust, AServerAtAnyAddressTellsRootFromAnotherUserOverIpv4AndIpv6)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--listen", cat("[::]:", std::to_string(kPort))}));
    // Debian's client, over IPv4: the server sees an IPv4-mapped address.
    expect_root_served();
    const struct Route {
        Address source;
        Address server;
    } routes[] = {
        {{AF_INET, "127.0.0.1"}, kLoopback4},
        {{AF_INET, kVeth4}, kLoopback4},
        {{AF_INET6, "::1"}, {AF_INET6, "::1"}},
        {{AF_INET6, kVeth6}, {AF_INET6, "::1"}},
        // An IPv6 socket connected to an IPv4 address.
        {{AF_INET6, "::ffff:10.98.0.1"}, {AF_INET6, "::ffff:127.0.0.1"}},
    };
    for (const Route &route : routes) {
        for (uid_t uid : {uid_t{0}, kNobody}) {
            SCOPED_TRACE(cat(route.source.host, " to ", route.server.host, " as user ",
                             std::to_string(uid)));
            Peer peer(socket_of(uid, route.source), route.server);
            ASSERT_TRUE(peer.handshake());
            EXPECT_EQ(peer.say("getvar:is-userspace"), uid == 0 ? "OKAYyes" : kRefusal);
        }
    }
    expect_misc_untouched();
}

TEST_F(FastbootdTrust, TheHandshakeAndEachCommandComeWithinThePatienceWhileADownloadMayTakeLonger)
{
    ASSERT_NO_FATAL_FAILURE(
        serve({"--listen", cat("127.0.0.1:", std::to_string(kPort)), "--patience", "2"}));
    // Sent in four pieces a second apart: each piece well within the
    // patience, the whole not.
    const struct Case {
        const char *what;
        uid_t uid;
        bool handshake;
        std::string pieces;
    } cases[] = {
        {"silent", 0, false, ""},
        {"the handshake in pieces", 0, false, "FB01"},
        {"a command in pieces", 0, true, frame("getvar:is-userspace")},
        {"another user's, silent", kNobody, false, ""},
        {"another user's command in pieces", kNobody, true, frame("getvar:is-userspace")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(socket_of(c.uid, kLoopback4), kLoopback4);
        if (c.handshake) {
            ASSERT_TRUE(peer.handshake());
        }
        const size_t step = (c.pieces.size() + 3) / 4;
        for (size_t at = 0; at < c.pieces.size(); at += step) {
            if (!peer.send(c.pieces.substr(at, step)))
                break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        EXPECT_EQ(peer.packet(), "<closed>") << "the server kept the client";
        // Root's clients are served, and let go with a word on the log.
        if (c.uid == 0) {
            EXPECT_TRUE(logged(" was let go: the client sent no whole command in 2 s"));
        }
        expect_root_served();
    }
    // A download's frames, each in time, take longer than the patience
    // together: it is taken whole.
    Peer root(socket_of(0, kLoopback4), kLoopback4);
    ASSERT_TRUE(root.handshake());
    ASSERT_EQ(root.say("download:00000010"), "DATA00000010");
    for (int i = 0; i < 16; i++) {
        root.send(frame("x"));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(root.packet(), "OKAY");
    EXPECT_EQ(root.say("getvar:is-userspace"), "OKAYyes");
}

TEST_F(FastbootdTrust, TheLogShowsEveryByteOfACommandAndTheClientOnlyPrintableAscii)
{
    ASSERT_NO_FATAL_FAILURE(serve({"--listen", cat("127.0.0.1:", std::to_string(kPort))}));
    Peer root(socket_of(0, kLoopback4), kLoopback4);
    ASSERT_TRUE(root.handshake());
    const struct Case {
        std::string command;
        std::string answer;
        std::string logged;
    } cases[] = {
        {std::string("flash:misc\0x", 12),
         "FAILnothing downloaded to flash: the client sends the image f...",
         "varnel: flash:misc\\x00x: FAIL nothing downloaded to flash: the client sends the image "
         "first"},
        {"getvar:partition-size:\xc3\xa9\x1b[2J\xff", "FAILno partition named ???[2J?",
         "varnel: getvar:partition-size:\xc3\xa9\\x1b[2J\\xff: FAIL no partition named "
         "\xc3\xa9\\x1b[2J\\xff"},
        {"\x7f\xe2\x80\r\nreboot", "FAILunknown command ?????reboot",
         "varnel: \\x7f\\xe2\\x80\\r\\nreboot: FAIL unknown command \\x7f\\xe2\\x80\\r\\nreboot"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(root.say(c.command), c.answer);
        EXPECT_TRUE(logged(c.logged));
    }
    expect_misc_untouched();
}

}  // namespace
