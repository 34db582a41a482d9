// SPDX-License-Identifier: Apache-2.0
#include "image_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "failure.h"
#include "images/raw_stream_source.h"
#include "pattern.h"
#include "program.h"
#include "sandbox.h"

namespace vt {
namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

void write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // The reader may stop early, as a source refusing its input does.
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string random_bytes(size_t length, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(length, '\0');
    for (size_t i = 0; i + 8 <= length; i += 8) {
        uint64_t word = generator();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

std::string make_ext4()
{
    const std::string tree = "/tmp/ext4-tree";
    EXPECT_EQ(mkdir(tree.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((tree + "/etc").c_str(), 0755), 0);
    write_file(tree + "/etc/hostname", "varnel\n");
    write_file(tree + "/random.bin", random_bytes(700 * KiB + 123, 1));
    write_file(tree + "/pattern.bin", pattern(300 * KiB, 2));
    // A file with a hole in it, which the file system keeps unallocated.
    write_file(tree + "/sparse.bin", "");
    write_range(tree + "/sparse.bin", 2 * MiB, "end");
    const std::string path = "/tmp/ext4.raw";
    std::string output;
    EXPECT_EQ(run_program({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, "-E",
                           "root_owner=0:0", path, "8M"},
                          &output),
              0)
        << output;
    return path;
}

std::string make_holes()
{
    // Data at the start, in the middle (not on a block's boundary) and at
    // the end; holes between; zeros written as data too.
    const std::string path = "/tmp/holes.raw";
    write_file(path, pattern(64 * KiB, 3));
    write_range(path, MiB + 100, pattern(5000, 4));
    write_range(path, 2 * MiB, std::string(8 * KiB, '\0'));
    write_range(path, 3 * MiB - 4 * KiB, pattern(4 * KiB, 5));
    EXPECT_EQ(truncate(path.c_str(), 4 * MiB), 0);
    return path;
}

std::string make_random()
{
    // Larger than a RAW chunk of the sparse writer, which it must cut.
    const std::string path = "/tmp/random.raw";
    write_file(path, random_bytes(17 * MiB + 12 * KiB, 6));
    return path;
}

}  // namespace

std::string failure_of(const std::function<void()> &action)
{
    try {
        action();
    } catch (const varnel::tool::Failure &failure) {
        return failure.what();
    }
    return "";
}

std::vector<RawFixture> make_raw_fixtures()
{
    return {{"ext4", make_ext4()}, {"holes", make_holes()}, {"random", make_random()}};
}

void img2simg(const std::string &raw, const std::string &sparse, std::optional<uint32_t> block_size)
{
    std::vector<std::string> argv = {"/usr/bin/img2simg", raw, sparse};
    if (block_size)
        argv.push_back(std::to_string(*block_size));
    std::string output;
    ASSERT_EQ(run_program(argv, &output), 0) << output;
}

void simg2img(const std::vector<std::string> &sparse, const std::string &raw)
{
    std::vector<std::string> argv = {"/usr/bin/simg2img"};
    argv.insert(argv.end(), sparse.begin(), sparse.end());
    argv.push_back(raw);
    std::string output;
    ASSERT_EQ(run_program(argv, &output), 0) << output;
}

WholeImage read_whole(varnel::tool::Source &source, size_t buffer_size)
{
    using Kind = varnel::tool::Extent::Kind;
    WholeImage whole;
    std::string buffer(buffer_size, '\0');
    // A raw stream's last extent holds fewer bytes than it says, even
    // where its size is known (from an xz index).
    bool stream = dynamic_cast<varnel::tool::RawStreamSource *>(&source) != nullptr;
    varnel::tool::Extent extent;
    while (source.next(&extent)) {
        EXPECT_EQ(extent.offset, whole.bytes.size());
        EXPECT_GT(extent.length, 0u);
        whole.extents.push_back(extent);
        if (extent.kind != Kind::kData) {
            whole.bytes.append(extent.length, '\0');
            continue;
        }
        uint64_t got = 0;
        while (size_t n = source.read_data(buffer.data(), buffer.size())) {
            whole.bytes.append(buffer.data(), n);
            got += n;
        }
        if (stream) {
            EXPECT_GT(got, 0u);
            EXPECT_LE(got, extent.length);
        } else {
            EXPECT_EQ(got, extent.length);
        }
        EXPECT_EQ(source.read_data(buffer.data(), buffer.size()), 0u);
    }
    EXPECT_FALSE(source.next(&extent));
    source.finish();
    if (source.size()) {
        EXPECT_EQ(*source.size(), whole.bytes.size());
    }
    return whole;
}

PipedStandardInput::PipedStandardInput(std::string bytes)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
        write_all(fd, bytes);
        close(fd);
    });
}

PipedStandardInput::~PipedStandardInput()
{
    // The pipe's reading end goes first: a writer still blocked on it
    // returns.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    writer_.join();
}

FedFifo::FedFifo(std::string path, std::string bytes) : path_(std::move(path))
{
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    writer_ = std::thread([this, bytes = std::move(bytes)] {
        int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            write_all(fd, bytes);
            close(fd);
        }
        written_ = true;
    });
}

FedFifo::~FedFifo()
{
    // Whatever the source left unread is read here, from a reader that a
    // writer still waiting for one finds.
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buffer[65536];
    while (!written_) {
        if (fd < 0 || read(fd, buffer, sizeof(buffer)) <= 0)
            usleep(1000);
    }
    writer_.join();
    if (fd >= 0)
        close(fd);
    unlink(path_.c_str());
}

}  // namespace vt
