// SPDX-License-Identifier: Apache-2.0
// Which source an image is, told by its first bytes, never by its name:
// first whether it is compressed, then what it holds, whose first bytes
// tell only whether it is an Android sparse image: one layer of
// compression is undone, never another inside it.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "failure.h"
#include "files/output_file.h"
#include "images/decompressed_input.h"
#include "images/fd_input.h"
#include "images/raw_file_source.h"
#include "images/raw_stream_source.h"
#include "images/source.h"
#include "images/sparse_format.h"
#include "images/sparse_parser.h"
#include "images/sparse_source.h"

namespace varnel::tool {
namespace {

bool is_sparse(ImageInput &input)
{
    unsigned char magic[4];
    return input.peek(magic, sizeof(magic)) == sizeof(magic) &&
           sparse::load32(magic) == sparse::kMagic;
}

}  // namespace

std::unique_ptr<Source> open_source(const std::vector<std::string> &paths, bool as_is)
{
    if (paths.empty() || (as_is && paths.size() > 1))
        throw std::logic_error("an image of no file, or several as they stand");
    if (as_is) {
        std::unique_ptr<FdInput> file = FdInput::open(paths[0]);
        if (file->is_stream())
            return std::make_unique<RawStreamSource>(std::move(file));
        return std::make_unique<RawFileSource>(std::move(file));
    }
    if (std::count(paths.begin(), paths.end(), kStandardStream) > 1)
        throw Failure("standard input is named more than once");
    std::vector<std::unique_ptr<ImageInput>> inputs;
    for (const std::string &path : paths) {
        std::unique_ptr<FdInput> file = FdInput::open(path);
        if (std::optional<DecompressedInput::Format> format = DecompressedInput::recognise(*file)) {
            inputs.push_back(std::make_unique<DecompressedInput>(std::move(file), *format));
            continue;
        }
        // Only a file read as it is can have holes.
        if (paths.size() == 1 && !file->is_stream() && !is_sparse(*file))
            return std::make_unique<RawFileSource>(std::move(file));
        inputs.push_back(std::move(file));
    }
    if (inputs.size() == 1 && !is_sparse(*inputs[0]))
        return std::make_unique<RawStreamSource>(std::move(inputs[0]));
    for (const auto &input : inputs) {
        if (!is_sparse(*input))
            throw sparse::malformed(input->name(), sparse::kMagicAt,
                                    "no Android sparse image, where several files are the "
                                    "pieces of one");
    }
    return std::make_unique<SparseSource>(std::move(inputs));
}

std::unique_ptr<Source> open_received(std::unique_ptr<FdInput> file)
{
    if (is_sparse(*file)) {
        std::vector<std::unique_ptr<ImageInput>> inputs;
        inputs.push_back(std::move(file));
        return std::make_unique<SparseSource>(std::move(inputs),
                                              sparse::Ending::kLastDontCareLeftOut);
    }
    return std::make_unique<RawFileSource>(std::move(file));
}

}  // namespace varnel::tool
