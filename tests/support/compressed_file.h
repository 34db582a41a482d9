// SPDX-License-Identifier: Apache-2.0
// Compressed images as users make them: by the compressors' own programs,
// each keeping the file it compresses.
#pragma once

#include <string>
#include <vector>

namespace vt {

struct Compressor {
    const char *name;     // "xz", as the tool's messages name its streams
    const char *program;  // its path
    const char *suffix;   // what it adds to the file's name
};

// gzip, xz, zstd and bzip2, the compressions the tool recognises.
const std::vector<Compressor> &compressors();
const Compressor &compressor(const std::string &name);

// Compresses the file at `path`, which is kept, into `path` with the
// compressor's suffix; that path. Fails the test where the program fails.
std::string compress(const Compressor &compressor, const std::string &path);

}  // namespace vt
