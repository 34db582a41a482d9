// SPDX-License-Identifier: Apache-2.0
// The images the tests of image sources and of the sparse writer share:
// made by the format's own tools (mke2fs, img2simg, simg2img), read whole
// through a Source, and fed through pipes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "images/source.h"

namespace vt {

// A raw image made as users make them, in /tmp of the sandbox.
struct RawFixture {
    std::string name;
    std::string path;
};
// An ext4 file system of a small tree (mke2fs -d), a raw image with holes,
// and a file of random data, each a whole number of 4096-byte blocks.
std::vector<RawFixture> make_raw_fixtures();

// The message of the Failure that `action` throws, "" when it throws none.
std::string failure_of(const std::function<void()> &action);

// Runs img2simg (with a block size, or its own) and simg2img (of one piece
// or several); fails the test (fatally) when they fail.
void img2simg(const std::string &raw, const std::string &sparse,
              std::optional<uint32_t> block_size = std::nullopt);
void simg2img(const std::vector<std::string> &sparse, const std::string &raw);

// A source's image read whole, each rule of Source checked on the way: the
// extents contiguous from 0 and never empty, a kData extent's bytes exactly
// its length (at most, and then the end, for a stream), size() the total.
// DONT_CARE and zeros come as zeros.
struct WholeImage {
    std::string bytes;
    std::vector<varnel::tool::Extent> extents;
};
WholeImage read_whole(varnel::tool::Source &source, size_t buffer_size = 65536 + 3);

// The bytes of `bytes` fed to standard input through a pipe, by a thread of
// its own, for as long as this lives; then standard input is what it was.
class PipedStandardInput {
public:
    explicit PipedStandardInput(std::string bytes);
    PipedStandardInput(const PipedStandardInput &) = delete;
    PipedStandardInput &operator=(const PipedStandardInput &) = delete;
    ~PipedStandardInput();

private:
    int saved_ = -1;
    std::thread writer_;
};

// The same through a FIFO made at `path`, which a thread opens and writes.
class FedFifo {
public:
    FedFifo(std::string path, std::string bytes);
    FedFifo(const FedFifo &) = delete;
    FedFifo &operator=(const FedFifo &) = delete;
    ~FedFifo();

private:
    std::string path_;
    std::atomic<bool> written_ = false;
    std::thread writer_;
};

}  // namespace vt
