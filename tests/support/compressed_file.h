// SPDX-License-Identifier: Apache-2.0
// Compressed images as users make them: by the compressors' own programs,
// each keeping the file it compresses.
#pragma once

#include <string>
#include <vector>

namespace vt {

struct Compressor {
    const char *name;     // "lz4 -l", as the tests tell them apart
    const char *format;   // "lz4", as the tool's messages name its streams
    const char *program;  // its path
    const char *option;   // what it is run with beside -k -f -q, or null
    const char *suffix;   // what it adds to the file's name
    // Whether what it makes of a file says the size it holds (xz's index,
    // zstd's frame headers).
    bool states_size;
};

// gzip, xz, zstd (and pzstd's, which begins with a skippable frame),
// bzip2 and lz4 in both its framings: the compressions the tool
// recognises.
const std::vector<Compressor> &compressors();
const Compressor &compressor(const std::string &name);

// Compresses the file at `path`, which is kept, into `path` with the
// compressor's suffix; that path. Fails the test where the program fails.
std::string compress(const Compressor &compressor, const std::string &path);

// A gzip file gone wrong where only gzip's trailer can tell: a byte of the
// CRC32 or of the length (ISIZE) changed, or a byte of the deflate data
// that leaves it a stream that still inflates to its end, but to other
// bytes. That one is found by trying the bytes from two thirds of the file
// on until gzip -t says the CRC32 does not match, not that the data is
// malformed. Each is refused by gzip -t; the file is written to `path`.
// Fails the test (fatally) where none can be had.
enum class GzipDamage { kCrc32, kLength, kDeflateData };
void write_damaged_gzip(const std::string &gzip, GzipDamage damage, const std::string &path);

}  // namespace vt
