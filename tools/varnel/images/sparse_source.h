// SPDX-License-Identifier: Apache-2.0
// An Android sparse image, in one piece or in several as fastboot splits a
// large one: each piece a whole sparse image of the same size and block
// size that gives its part as data and the rest as DONT_CARE. The pieces
// are read side by side and merged into one image, in which a stretch is
// what the piece that defines it says, and DONT_CARE where none does.
#pragma once

#include <memory>
#include <vector>

#include "images/image_input.h"
#include "images/source.h"
#include "images/sparse_parser.h"

namespace varnel::tool {

class SparseSource : public Source {
public:
    // Reads and checks every piece's header (each a sparse image: its magic
    // already seen), and that they agree. Where every piece is a regular
    // file, its chunks are all walked through once, their data passed
    // over, so that a malformed image, or pieces whose data overlap or come
    // out of order, are refused before anything is written; a stream can
    // be read only once, and is checked as it comes. `ending` is where
    // each piece may end (sparse_parser.h). Throws Failure.
    explicit SparseSource(std::vector<std::unique_ptr<ImageInput>> inputs,
                          sparse::Ending ending = sparse::Ending::kWhole);
    ~SparseSource() override;

    std::string description() const override;
    std::optional<uint64_t> size() const override;
    bool next(Extent *extent) override;
    size_t read_data(void *buffer, size_t length) override;
    void finish() override;
    uint64_t input_read() const override;
    std::optional<uint64_t> input_size() const override;

    // Whether the CRC32 of the data is computed: where a piece asks for it
    // (a CRC32 chunk, a non-zero image_checksum) or may (a stream), one
    // flag for each piece.
    const std::vector<bool> &computes_crc() const { return computes_crc_; }

private:
    class Pieces;

    std::vector<std::unique_ptr<ImageInput>> inputs_;
    std::vector<bool> computes_crc_;
    sparse::Ending ending_;
    std::unique_ptr<Pieces> pieces_;
};

}  // namespace varnel::tool
