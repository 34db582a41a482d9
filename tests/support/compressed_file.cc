// SPDX-License-Identifier: Apache-2.0
#include "compressed_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "program.h"
#include "sandbox.h"

namespace vt {

const std::vector<Compressor> &compressors()
{
    static const std::vector<Compressor> all = {
        {"gzip", "gzip", "/usr/bin/gzip", nullptr, ".gz", false},
        {"xz", "xz", "/usr/bin/xz", nullptr, ".xz", true},
        {"zstd", "zstd", "/usr/bin/zstd", nullptr, ".zst", true},
        // Its frames say no content size.
        {"pzstd", "zstd", "/usr/bin/pzstd", nullptr, ".zst", false},
        {"bzip2", "bzip2", "/usr/bin/bzip2", nullptr, ".bz2", false},
        // lz4 writes to standard output where it is no terminal, unless
        // given files (-m).
        {"lz4", "lz4", "/usr/bin/lz4", "-m", ".lz4", false},
        {"lz4 -l", "lz4", "/usr/bin/lz4", "-lm", ".lz4", false},
    };
    return all;
}

const Compressor &compressor(const std::string &name)
{
    for (const Compressor &c : compressors()) {
        if (name == c.name)
            return c;
    }
    throw std::logic_error("no compressor " + name);
}

std::string compress(const Compressor &compressor, const std::string &path)
{
    // Each of them takes -k (keep), -f (overwrite) and -q alike.
    std::string output;
    std::vector<std::string> argv = {compressor.program, "-k", "-f", "-q", path};
    if (compressor.option)
        argv.insert(argv.begin() + 1, compressor.option);
    EXPECT_EQ(run_program(argv, &output), 0) << compressor.name << ": " << output;
    return path + compressor.suffix;
}

namespace {

// gzip -t of `path`: whether it refuses the file, and the words it does
// so with.
bool gzip_refuses(const std::string &path, std::string *said)
{
    return run_program({"/usr/bin/gzip", "-t", path}, said) != 0;
}

}  // namespace

void write_damaged_gzip(const std::string &gzip, GzipDamage damage, const std::string &path)
{
    // The trailer's eight bytes: the CRC32 of what the member holds, then
    // its length, each little-endian.
    ASSERT_GT(gzip.size(), 18u) << "no gzip file";
    std::string bytes = gzip;
    std::string said;
    switch (damage) {
    case GzipDamage::kCrc32:
    case GzipDamage::kLength:
        bytes[gzip.size() - (damage == GzipDamage::kCrc32 ? 8 : 4)] ^= 0x01;
        write_file(path, bytes);
        ASSERT_TRUE(gzip_refuses(path, &said)) << "gzip -t takes it";
        return;
    case GzipDamage::kDeflateData:
        // Where gzip says "crc error", the deflate data inflated to its
        // end; a byte that breaks the data itself makes it say "format
        // violated" or the like, and is not what is sought.
        for (size_t at = gzip.size() * 2 / 3; at < gzip.size() - 8; at++) {
            bytes[at] = static_cast<char>(gzip[at] ^ 0x55);
            write_file(path, bytes);
            if (gzip_refuses(path, &said) && said.find("crc error") != std::string::npos)
                return;
            bytes[at] = gzip[at];
        }
        FAIL() << "no byte of the deflate data leaves it a stream that inflates";
    }
}

}  // namespace vt
