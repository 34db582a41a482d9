// SPDX-License-Identifier: Apache-2.0
#include "compressed_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "program.h"

namespace vt {

const std::vector<Compressor> &compressors()
{
    static const std::vector<Compressor> all = {
        {"gzip", "/usr/bin/gzip", ".gz"},
        {"xz", "/usr/bin/xz", ".xz"},
        {"zstd", "/usr/bin/zstd", ".zst"},
        {"bzip2", "/usr/bin/bzip2", ".bz2"},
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
    EXPECT_EQ(run_program({compressor.program, "-k", "-f", "-q", path}, &output), 0)
        << compressor.name << ": " << output;
    return path + compressor.suffix;
}

}  // namespace vt
