// SPDX-License-Identifier: Apache-2.0
#include "images/sparse_source.h"

#include <algorithm>
#include <stdexcept>

#include "images/sparse_format.h"

namespace varnel::tool {

using sparse::malformed;
using sparse::Parser;

namespace {

bool defines(const Extent &extent) { return extent.kind != Extent::Kind::kDontCare; }

}  // namespace

// The pieces read side by side: each one's parser stands at its extent that
// covers the merged image's position, so that one look across them tells
// which piece, if any, defines the bytes there.
class SparseSource::Pieces {
public:
    Pieces(const std::vector<std::unique_ptr<ImageInput>> &inputs, const std::vector<bool> &crc,
           sparse::Ending ending)
    {
        for (size_t i = 0; i < inputs.size(); i++)
            pieces_.push_back({std::make_unique<Parser>(*inputs[i], crc[i], ending)});
        const Parser &first = *pieces_[0].parser;
        for (const Piece &piece : pieces_) {
            const Parser &p = *piece.parser;
            if (p.header().block_size != first.header().block_size)
                throw malformed(p.name(), sparse::kBlockSizeAt,
                                "blk_sz " + std::to_string(p.header().block_size) +
                                    " differs from the first piece's " +
                                    std::to_string(first.header().block_size));
            if (p.header().total_blocks != first.header().total_blocks)
                throw malformed(p.name(), sparse::kTotalBlocksAt,
                                "total_blks " + std::to_string(p.header().total_blocks) +
                                    " differs from the first piece's " +
                                    std::to_string(first.header().total_blocks));
        }
        size_ = first.image_size();
    }

    uint64_t size() const { return size_; }
    Parser &parser(size_t i) { return *pieces_[i].parser; }
    const Parser &parser(size_t i) const { return *pieces_[i].parser; }
    // The parser whose data the last extent is, if it is data.
    Parser *current() { return current_ < 0 ? nullptr : pieces_[current_].parser.get(); }

    bool next(Extent *extent)
    {
        current_ = -1;
        if (at_ == size_) {
            end();
            return false;
        }
        int defining = cover(at_);
        if (defining >= 0) {
            Piece &piece = pieces_[defining];
            if (defining < last_)
                throw malformed(piece.parser->name(), piece.parser->chunk_offset(),
                                "its data at image offset " + std::to_string(at_) +
                                    " come after those of the later piece " +
                                    pieces_[last_].parser->name() + ": pieces out of order");
            last_ = defining;
            piece.emitted = true;
            *extent = piece.extent;
            at_ = piece.extent.offset + piece.extent.length;
            if (piece.extent.kind == Extent::Kind::kData)
                current_ = defining;
            return true;
        }
        // Nothing is defined until the nearest end among the pieces' extents,
        // and maybe beyond it.
        uint64_t start = at_;
        do {
            uint64_t nearest = size_;
            for (const Piece &piece : pieces_)
                nearest = std::min(nearest, piece.extent.offset + piece.extent.length);
            at_ = nearest;
        } while (at_ < size_ && cover(at_) < 0);
        *extent = {Extent::Kind::kDontCare, start, at_ - start};
        return true;
    }

    void finish()
    {
        for (Piece &piece : pieces_)
            piece.parser->finish();
    }

private:
    struct Piece {
        std::unique_ptr<Parser> parser;
        Extent extent{};
        bool has_extent = false;
        bool emitted = false;
    };

    // Data of piece `i` in bytes that piece `other`'s data give too.
    [[noreturn]] void overlap(size_t i, int other) const
    {
        const Piece &piece = pieces_[i];
        std::string text = "its data at image offset ";
        text += std::to_string(piece.extent.offset);
        text += " overlap those of ";
        text += other >= 0 && static_cast<size_t>(other) != i ? pieces_[other].parser->name()
                                                              : "another piece";
        throw malformed(piece.parser->name(), piece.parser->chunk_offset(), text);
    }

    // Brings every piece to its extent that covers `at`, refusing data that
    // would be passed over; the piece whose data begin at `at`, or -1.
    int cover(uint64_t at)
    {
        int defining = -1;
        for (size_t i = 0; i < pieces_.size(); i++) {
            Piece &piece = pieces_[i];
            while (!piece.has_extent || piece.extent.offset + piece.extent.length <= at) {
                // Passed over: under the data the last defining piece gave.
                if (piece.has_extent && defines(piece.extent) && !piece.emitted)
                    overlap(i, last_);
                // Each piece covers the whole image, and `at` is inside it.
                if (!piece.parser->next(&piece.extent))
                    throw std::logic_error("a sparse piece ended inside the image");
                piece.has_extent = true;
                piece.emitted = false;
            }
            if (!defines(piece.extent) || piece.emitted)
                continue;
            if (piece.extent.offset < at)
                overlap(i, last_);
            if (defining >= 0)
                overlap(i, defining);
            defining = static_cast<int>(i);
        }
        return defining;
    }

    // Every piece's end: what is left of any is data under those of another.
    void end()
    {
        for (size_t i = 0; i < pieces_.size(); i++) {
            Piece &piece = pieces_[i];
            for (;;) {
                if (piece.has_extent && defines(piece.extent) && !piece.emitted)
                    overlap(i, last_);
                if (!piece.parser->next(&piece.extent))
                    break;
                piece.has_extent = true;
                piece.emitted = false;
            }
            piece.has_extent = false;
        }
    }

    std::vector<Piece> pieces_;
    uint64_t size_ = 0;
    uint64_t at_ = 0;
    int last_ = -1;
    int current_ = -1;
};

SparseSource::SparseSource(std::vector<std::unique_ptr<ImageInput>> inputs, sparse::Ending ending)
    : inputs_(std::move(inputs)), ending_(ending)
{
    bool files = std::none_of(inputs_.begin(), inputs_.end(),
                              [](const auto &input) { return input->is_stream(); });
    // A stream's data are handed out before a CRC32 chunk after them can
    // say whether they had to be counted: its CRC32 is always computed. A
    // file's first pass tells, and img2simg's images, which carry no
    // CRC32, cost nothing.
    computes_crc_.assign(inputs_.size(), true);
    if (files) {
        Pieces pass(inputs_, std::vector<bool>(inputs_.size(), false), ending_);
        Extent extent;
        while (pass.next(&extent)) {
            if (Parser *p = pass.current())
                p->skip_data();
        }
        pass.finish();
        for (size_t i = 0; i < inputs_.size(); i++) {
            computes_crc_[i] = pass.parser(i).carries_crc();
            inputs_[i]->rewind();
        }
    }
    pieces_ = std::make_unique<Pieces>(inputs_, computes_crc_, ending_);
}

SparseSource::~SparseSource() = default;

std::string SparseSource::description() const
{
    std::string text = "Android sparse image";
    if (inputs_.size() > 1) {
        text += " in ";
        text += std::to_string(inputs_.size());
        text += " pieces";
    }
    return text;
}

std::optional<uint64_t> SparseSource::size() const { return pieces_->size(); }

bool SparseSource::next(Extent *extent) { return pieces_->next(extent); }

size_t SparseSource::read_data(void *buffer, size_t length)
{
    Parser *p = pieces_->current();
    return p ? p->read_data(buffer, length) : 0;
}

void SparseSource::finish() { pieces_->finish(); }

uint64_t SparseSource::input_read() const
{
    // The files' bytes, which a compressed piece's are, not what the
    // parsers have read of what they hold.
    uint64_t total = 0;
    for (const auto &input : inputs_)
        total += input->consumed();
    return total;
}

std::optional<uint64_t> SparseSource::input_size() const
{
    uint64_t total = 0;
    for (const auto &input : inputs_) {
        if (!input->size())
            return std::nullopt;
        total += *input->size();
    }
    return total;
}

}  // namespace varnel::tool
